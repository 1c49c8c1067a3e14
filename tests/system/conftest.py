"""Options and fixtures of the end-to-end suite.

Run from the repository root, for example:
  /usr/bin/python3 -m pytest -q tests/system --bin-dir build/bin
  /usr/bin/python3 -m pytest -q tests/system --bin-dir build-armhf/bin --emulator qemu-arm
The deployment values (--probe-host, --probe-url, --journal-host) are the ones
the programs were built with; CTest passes them, and by hand they are read from
the CMakeCache.txt beside --bin-dir when left out. So is --update-key, the
private key that signs manifests for a build with an update key (test_signed_*.py), and
--rooted-build, the directory of a veltoup built with a test root document.
"""

from __future__ import annotations

import shlex
import shutil
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from tests.harness import cmake_cache
from tests.harness import device_files
from tests.harness import sandbox as sandboxing
from tests.harness.clock_shim import build_clock_shim
from tests.harness.forwarder_fixtures import Forwarder
from tests.harness.publisher import Veltopack

HERE = Path(__file__).resolve().parent
# Exit status of a session that could not run the sandbox at all; CTest reports it as skipped.
UNAVAILABLE_EXIT_STATUS = 125
# How much longer everything takes under an emulator.
EMULATOR_SLOWDOWN = 6.0

DEPLOYMENT_OPTIONS = {"probe_host": "VELTO_PROBE_HOST", "probe_url": "VELTO_PROBE_URL",
                      "journal_host": "VELTO_JOURNAL_HOST"}


def pytest_addoption(parser):
    # --emulator: tests/conftest.py.
    group = parser.getgroup("device sandbox")
    group.addoption("--bin-dir", help="directory holding the built veltoup, dako, fenu and wisk "
                    "(default: build/bin of this repository)")
    group.addoption("--probe-host", help="the host name the connectivity probe resolves")
    group.addoption("--probe-url", help="the page the connectivity probe fetches")
    group.addoption("--journal-host", help="the host of the journal endpoint")
    group.addoption("--update-key", help="the private key matching the update key the programs "
                    "were built with (default: VELTO_TEST_UPDATE_KEY of the build)")
    group.addoption("--rooted-build", help="the build directory of a veltoup that embeds a test "
                    "root document, with the root's keys in its test-root/ (default: "
                    "VELTO_TEST_ROOTED_BUILD of the build)")


@dataclass(frozen=True)
class Deployment:
    bin_dir: Path
    emulator: tuple[str, ...]
    probe_host: str
    probe_url: str
    journal_host: str
    # The time_t size of the device's libraries (cmake/settings.cmake): 32 on Debian 12 armhf.
    library_time_bits: int = 64

    @property
    def probe_url_host(self) -> str:
        return urlsplit(self.probe_url).hostname or ""

    @property
    def probe_port(self) -> int:
        return urlsplit(self.probe_url).port or 80

    @property
    def slowdown(self) -> float:
        return EMULATOR_SLOWDOWN if self.emulator else 1.0


@pytest.fixture(scope="session")
def deployment(pytestconfig) -> Deployment:
    option = pytestconfig.getoption
    bin_dir = Path(option("bin_dir") or HERE.parents[1] / "build" / "bin").resolve()
    cached = cmake_cache.values(bin_dir.parent)
    values = {}
    for name, variable in DEPLOYMENT_OPTIONS.items():
        values[name] = option(name) or cached.get(variable)
        if not values[name]:
            raise pytest.UsageError(f"--{name.replace('_', '-')} is needed: no {variable} in "
                                    f"{bin_dir.parent / 'CMakeCache.txt'}")
    return Deployment(bin_dir=bin_dir, emulator=tuple(shlex.split(option("emulator"))),
                      library_time_bits=int(cached.get("VELTO_LIBRARY_TIME_BITS", "64")), **values)


@pytest.fixture(scope="session")
def update_key(pytestconfig, deployment) -> Path:
    """The private key that signs manifests the programs under test accept."""
    cached = cmake_cache.values(deployment.bin_dir.parent)
    if not cached.get("VELTO_UPDATE_PUBLIC_KEY"):
        pytest.skip("the programs were built without an update key (VELTO_UPDATE_PUBLIC_KEY)")
    key = pytestconfig.getoption("update_key") or cached.get("VELTO_TEST_UPDATE_KEY")
    if not key:
        raise pytest.UsageError("--update-key is needed: no VELTO_TEST_UPDATE_KEY in the build")
    return Path(key)


@dataclass(frozen=True)
class RootedBuild:
    """A veltoup built with VELTO_UPDATE_ROOT naming keys / "root.json", a root of version 1
    with the root keys root-a, root-b, root-c (2 of 3) and the release key release, each a PEM
    pair <name>.key and <name>.pub in keys."""

    bin_dir: Path
    keys: Path


@pytest.fixture(scope="session")
def rooted_build(pytestconfig, deployment) -> RootedBuild:
    cached = cmake_cache.values(deployment.bin_dir.parent)
    directory = pytestconfig.getoption("rooted_build") or cached.get("VELTO_TEST_ROOTED_BUILD")
    if not directory:
        pytest.skip("no build with a test root document (VELTO_TEST_ROOTED_BUILD)")
    built = RootedBuild(bin_dir=Path(directory) / "bin", keys=Path(directory) / "test-root")
    for needed in (built.bin_dir / "veltoup", built.keys / "root.json"):
        if not needed.is_file():
            raise pytest.UsageError(f"{needed} is missing: ./dev build --signed makes it")
    return built


@pytest.fixture(scope="session")
def sandbox_available():
    reason = sandboxing.unavailable_reason()
    if reason:
        pytest.skip(f"the device sandbox cannot run here: {reason}")


def pytest_sessionfinish(session, exitstatus):
    skipped_all = session.testscollected > 0 and all(
        getattr(item, "sandbox_unavailable", False) for item in session.items)
    if skipped_all:
        session.exitstatus = UNAVAILABLE_EXIT_STATUS


@pytest.fixture(scope="session")
def journal_host(deployment) -> str:
    """The journal host of the programs under test, for journal_tls (tests/conftest.py)."""
    return deployment.journal_host


@pytest.fixture(scope="session")
def clock_shim(deployment, tmp_path_factory) -> Path:
    """The emulator's wall-clock shim (clock_shift.c), built for this machine; the cases that
    need it skip when the programs do not run under qemu-user."""
    if not deployment.emulator or not Path(deployment.emulator[0]).name.startswith("qemu-"):
        pytest.skip("moving the wall clock needs the programs to run under qemu-user")
    return build_clock_shim(tmp_path_factory.mktemp("clock-shim"))


@pytest.fixture(scope="session")
def any_clock_shim(deployment, tmp_path_factory) -> Path:
    """The wall-clock shim for the programs as they are built: preloaded into qemu-user for an
    emulated build, into the program itself for a native one."""
    return build_clock_shim(tmp_path_factory.mktemp("any-clock-shim"))


@pytest.fixture
def sandbox(request, sandbox_available, deployment, local_ca, tmp_path) -> sandboxing.Sandbox:
    """A sandbox holding a complete device (see device_files.install), with the
    probe, probe page and journal host names pointing at loopback."""
    box = sandboxing.Sandbox(tmp_path / "sandbox", bin_dir=deployment.bin_dir, ca=local_ca,
                             emulator=deployment.emulator, slowdown=deployment.slowdown)
    for name in (deployment.probe_host, deployment.probe_url_host, deployment.journal_host):
        box.hosts[name] = "127.0.0.1"
    device_files.install(box)
    yield box
    if not getattr(request.node, "sandbox_failed", False):
        shutil.rmtree(box.directory, ignore_errors=True)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.skipped and report.when == "setup" and "device sandbox cannot run" in str(report.longrepr):
        item.sandbox_unavailable = True
    if report.failed:
        item.sandbox_failed = True
        box = item.funcargs.get("sandbox") if hasattr(item, "funcargs") else None
        if box is not None:
            report.sections.append(("sandbox", f"kept in {box.directory}"))


@pytest.fixture
def forwarder(sandbox, deployment, journal_tls) -> Forwarder:
    """A device for fenu and wisk in the sandbox: see forwarder_fixtures.Forwarder."""
    return Forwarder(sandbox, deployment, journal_tls)


@pytest.fixture
def veltopack(deployment) -> Veltopack:
    """The built release tool, run under the programs' emulator."""
    return Veltopack(deployment.bin_dir / "veltopack", deployment.emulator)
