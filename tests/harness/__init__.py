"""The end-to-end harness: the namespace sandbox (sandbox.py, ns_inner.py, link.py), the
device's files (device.py), the suite's servers (servers/), the fixtures that arrange updates
and journal records, and the Debian roots (debian_root.py). The suites and the benchmarks import
it as `tests.harness`; the scripts that run inside a sandbox by file path (ns_inner.py, link.py,
servers/*.py) import only the standard library and their own directory's scripts."""
