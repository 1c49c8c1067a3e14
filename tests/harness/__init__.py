"""The end-to-end harness: the namespace sandbox (sandbox.py, ns_inner.py, link.py) with the
local CA it trusts (local_ca.py) and the emulator's clock shim (clock_shim.py), the device's files
(device_files.py), the suite's servers (servers/) and nginx's settings (nginx.py), the fixtures
that arrange updates and journal records, the CMake cache reader (cmake_cache.py), and the
Debian roots (debian_root.py). The suites and the benchmarks import it as `tests.harness`; the
scripts that run inside a sandbox by file path (ns_inner.py, link.py, servers/*.py) import only
the standard library and their own directory's scripts."""
