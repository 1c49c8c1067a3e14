"""Options and fixtures of the package tests.

Run from the repository root, for example:
  /usr/bin/python3 -m pytest -q tests/package --build-dir build
  /usr/bin/python3 -m pytest -q tests/package --build-dir build-armhf --emulator qemu-arm
The package is made from the build directory's install rules with CPack, once per session.
"""

from __future__ import annotations

import shlex
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

# The end-to-end harness's sandbox, servers and fixtures run the installed programs.
from tests.harness import cmake_cache
from tests.harness import debian_root


def pytest_addoption(parser):
    # --build-dir and --emulator: tests/conftest.py.
    group = parser.getgroup("package")
    group.addoption("--root-suite", default="", help="Debian suite of the root the package is "
                    "installed into (default: the build's, its sysroot's or this machine's)")


@dataclass(frozen=True)
class Build:
    directory: Path
    emulator: tuple[str, ...]
    cache: dict[str, str]

    @property
    def version(self) -> str:
        return self.cache["CMAKE_PROJECT_VERSION"]

    @property
    def sysroot(self) -> Path | None:
        """The Debian root the build compiled against (the Debian 13 build), else None."""
        value = self.cache.get("VELTO_DEVICE_SYSROOT")
        return Path(value) if value else None

    @property
    def suite(self) -> str:
        """The Debian release the build is for: its sysroot's, else this machine's."""
        return debian_root.host_codename(self.sysroot or Path("/"))

    @property
    def unit_dir(self) -> str:
        return self.cache["VELTO_SYSTEMD_UNIT_DIR"]


@dataclass(frozen=True)
class Package:
    path: Path
    fields: dict[str, str]
    # Path inside the package (without the leading ".") -> (mode, owner/group), files only.
    files: dict[str, tuple[int, str]]

    @property
    def depends(self) -> list[str]:
        """The package names of Depends, first alternative of each, without versions."""
        return [entry.split("|")[0].split("(")[0].split(":")[0].strip()
                for entry in self.fields["Depends"].split(",")]


@pytest.fixture(scope="session")
def journal_host(build) -> str:
    """The build's journal host, for journal_tls (tests/conftest.py)."""
    return build.cache["VELTO_JOURNAL_HOST"]


@pytest.fixture(scope="session")
def build(pytestconfig) -> Build:
    directory = Path(pytestconfig.getoption("build_dir")).resolve()
    cache = cmake_cache.values(directory)
    if "CMAKE_PROJECT_VERSION" not in cache:
        raise pytest.UsageError(f"{directory} is not a configured build directory")
    return Build(directory, tuple(shlex.split(pytestconfig.getoption("emulator"))), cache)


def _run(argv: list[str], **options) -> subprocess.CompletedProcess:
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, **options)


@pytest.fixture(scope="session")
def package(build, tmp_path_factory) -> Package:
    """The Debian package CPack makes from the build directory."""
    output = tmp_path_factory.mktemp("cpack")
    argv = ["cpack", "-G", "DEB", "--config", build.directory / "CPackConfig.cmake", "-B", output]
    if build.sysroot is not None:
        argv = debian_root.with_libraries(build.sysroot, argv)
    made = _run(argv, timeout=600)
    assert made.returncode == 0, f"cpack failed:\n{made.stdout}\n{made.stderr}"
    (deb,) = output.glob("*.deb")
    fields = {}
    for line in _run(["dpkg-deb", "-f", deb], check=True).stdout.splitlines():
        if line[:1] not in (" ", ""):
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    files = {}
    for line in _run(["dpkg-deb", "-c", deb], check=True).stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        if mode.startswith("-"):
            files[path.removeprefix(".")] = (_mode_bits(mode), owner)
    return Package(deb, fields, files)


def _mode_bits(text: str) -> int:
    """0o755 from "-rwxr-xr-x"."""
    bits = 0
    for char in text[1:10]:
        bits = (bits << 1) | (char != "-")
    return bits


@pytest.fixture(scope="session")
def unpacked(package, tmp_path_factory) -> Path:
    """The package's files, unpacked into a directory."""
    directory = tmp_path_factory.mktemp("unpacked")
    _run(["dpkg-deb", "-x", package.path, directory], check=True)
    return directory
