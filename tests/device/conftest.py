"""Options and fixtures of the device box (tests/device).

Run from the repository root after `./dev package --arch armhf`:
  /usr/bin/python3 -m pytest -q -s tests/device --build-dir build-armhf [--cuts N]
`./dev test --device` and `./dev soak --cuts N` do that. One machine serves the whole session,
its cases in file order; the times of every step and the outcome of every power cut are
printed at the end and written to <build dir>/device-box-report.json.
"""

from __future__ import annotations

import json
import shutil
import time
from pathlib import Path

import pytest

pytest.register_assert_rewrite("tests.device.box")

from tests.device import image as images  # noqa: E402
from tests.device.box import DeviceBox  # noqa: E402


def pytest_addoption(parser):
    # --build-dir: tests/conftest.py.
    group = parser.getgroup("device box")
    group.addoption("--cuts", type=int, default=3, help="power cuts of the update run")
    group.addoption("--crash-subsets", type=int, default=10, metavar="N",
                    help="crash states: every subset of the writes between two flushes when "
                    "there are at most N, else a sample")
    group.addoption("--crash-sampled", type=int, default=20, metavar="N",
                    help="crash states: the random subsets of a larger epoch")
    group.addoption("--crash-torn", action="store_true",
                    help="crash states: also each write of an epoch torn at a 512-byte sector")
    group.addoption("--crash-runs", choices=("all", "sample"), default="all",
                    help="crash states: every recorded update, or CI's sample of them")
    group.addoption("--signed-build", metavar="DIR",
                    help="the signed update's build: DIR/bin/veltoup, built for the box with "
                    "the key DIR/test-update-key/update.key")
    group.addoption("--crash-seed", type=int, default=None,
                    help="crash states: the seed of the sample (default: the time; printed)")


class Report:
    def __init__(self):
        self.timings: list[tuple[str, float]] = []
        self.cuts: list[dict] = []
        self.notes: list[str] = []

    def lines(self) -> list[str]:
        lines = [f"{name}: {seconds:.1f}s" for name, seconds in self.timings]
        for number, cut in enumerate(self.cuts, 1):
            lines.append(f"cut {number}: " + ", ".join(f"{k} {v}" for k, v in cut.items()))
        return lines + self.notes


REPORT = Report()


@pytest.fixture(scope="session")
def report() -> Report:
    return REPORT


@pytest.fixture(scope="session")
def build_dir(pytestconfig) -> Path:
    return Path(pytestconfig.getoption("build_dir")).resolve()


@pytest.fixture(scope="session")
def device_image(build_dir, report) -> images.Image:
    debs = sorted((build_dir / "package").glob("*.deb"))
    if not debs:
        pytest.fail(f"no package in {build_dir}/package: ./dev package --arch armhf")
    started = time.monotonic()
    try:
        image, built = images.cached_image(debs[-1], build_dir)
    except images.ImageError as error:
        pytest.fail(str(error))
    for stage, seconds in built.items():
        report.timings.append((f"{stage} build", seconds))
    report.timings.append(("image ready", time.monotonic() - started))
    return image


@pytest.fixture(scope="session")
def box(device_image, build_dir, tmp_path_factory, report):
    """The booted board; its first boot is timed. The run directory is kept when a case failed,
    with its console and server logs but without its disks (see `drop_disks`)."""
    directory = tmp_path_factory.mktemp("box")
    device_box = DeviceBox(device_image, directory, build_dir)
    failed_before = _failures()
    try:
        device_box.boot("first boot")
        yield device_box
    finally:
        device_box.close()
        report.timings.extend(device_box.timings)
        if _failures() == failed_before:
            shutil.rmtree(directory, ignore_errors=True)
        else:
            dropped = drop_disks(directory)
            print(f"\nbox run kept in {directory} (console: {device_box.machine.console}; "
                  f"{dropped} disk files removed, named in {directory / DROPPED_LIST})")


# A file of a kept run larger than this is a disk, a copy of one or a write log (about 1 GB
# together); the logs and the console are far smaller.
DISK_FILE_BYTES = 8 << 20
DROPPED_LIST = "removed-disks.txt"


def drop_disks(directory: Path) -> int:
    """Removes the disk files of a kept run, which a failure's reader does not need and the
    base directory of pytest would keep for three sessions; their names and sizes go to
    DROPPED_LIST. Returns how many were removed."""
    dropped = []
    for path in sorted(p for p in directory.rglob("*") if p.is_file() and not p.is_symlink()):
        size = path.stat().st_size
        if size > DISK_FILE_BYTES:
            path.unlink()
            dropped.append(f"{path.relative_to(directory)}  {size} bytes\n")
    (directory / DROPPED_LIST).write_text("".join(dropped))
    return len(dropped)


_SESSION = {}


def pytest_sessionstart(session):
    _SESSION["session"] = session


def _failures() -> int:
    session = _SESSION.get("session")
    return session.testsfailed if session else 0


def pytest_terminal_summary(terminalreporter, config):
    lines = REPORT.lines()
    if not lines:
        return
    terminalreporter.section("device box")
    for line in lines:
        terminalreporter.write_line(line)
    out = Path(config.getoption("build_dir")) / "device-box-report.json"
    try:
        out.write_text(json.dumps({"timings": REPORT.timings, "cuts": REPORT.cuts,
                                   "notes": REPORT.notes}, indent=2))
    except OSError:
        pass
