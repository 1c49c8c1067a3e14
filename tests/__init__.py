"""The end-to-end suites (system, package, device) and the harness they share."""
