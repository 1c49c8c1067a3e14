"""The end-to-end cases: the built programs in the namespace sandbox."""
