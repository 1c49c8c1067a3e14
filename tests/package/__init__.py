"""The Debian package's cases: its files, lintian, and its programs installed into a Debian root."""
