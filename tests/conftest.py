"""Options and fixtures the end-to-end suites share.

--emulator is every suite's; --build-dir is the package tests' and the device box's, which
cannot run without it. The fixtures are the system suite's and the package tests': each of
those suites' conftest.py supplies `journal_host`, the journal endpoint's host name the
programs under test were built with.
"""

from __future__ import annotations

from pathlib import Path

import pytest

# The harness's own assertions (device_files.parse_startup, fx.assert_lines, ...) explain a failure
# the way a test's do.
pytest.register_assert_rewrite("tests.harness")

from tests.harness.local_ca import LocalCA  # noqa: E402

TESTS = Path(__file__).resolve().parent
# The suites that take a build directory, not the programs of one.
NEED_BUILD_DIR = (TESTS / "package", TESTS / "device")


def pytest_addoption(parser):
    group = parser.getgroup("builds")
    group.addoption("--build-dir", help="the CMake build directory: the one to package "
                    "(tests/package), or the armhf build whose package/*.deb goes into the "
                    "image (tests/device); both need it")
    group.addoption("--emulator", default="", help="command prefix that runs the programs, "
                    "e.g. qemu-arm for the armhf build")


def pytest_collection_modifyitems(config, items):
    if config.getoption("build_dir") or config.getoption("collectonly"):
        return
    needing = sorted({str(suite.relative_to(TESTS.parent)) for item in items
                      for suite in NEED_BUILD_DIR if suite in Path(item.fspath).parents})
    if needing:
        raise pytest.UsageError(f"--build-dir is needed for {' and '.join(needing)}")


@pytest.fixture(scope="session")
def local_ca(tmp_path_factory) -> LocalCA:
    """A certificate authority made for this session; the sandbox trusts it."""
    return LocalCA(tmp_path_factory.mktemp("ca"))


@pytest.fixture(scope="session")
def journal_tls(local_ca, journal_host, tmp_path_factory) -> tuple[Path, Path]:
    """The journal server's certificate and key, for the programs' journal host."""
    return local_ca.issue(journal_host, tmp_path_factory.mktemp("journal-tls"))
