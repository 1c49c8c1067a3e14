"""What the download cases over a misbehaving link share: a package offered by the package
server, the state of an installed update, and readers for the interruption lines and the
package server's record of what it sent.
"""

from __future__ import annotations

import hashlib
import random
import re

from . import update_fixtures as fx
from .update_fixtures import INSTALL_DIR, SUN8I, manifest, ok

MIB = 1 << 20
NAME = "velto-1.5.0.tar.gz"
WORKDIR = "/fsapp/download"
SAVE_FILE = f"{WORKDIR}/{NAME}"
MARKER = f"{INSTALL_DIR}/touch.json"
WARN = re.compile(r"\] WARN Download interrupted : (.+), (\d+) bytes kept, next try in (\S+)\n")
# A progress line that counts at least 3,100,000 bytes: about 3 MiB.
PAST_3_MIB = r"Transferred 00(3[1-9]\d{5}|[4-9]\d{6}|\d{2}\d{6}) bytes"


def package(mib: float, seed: int) -> tuple[bytes, dict[str, bytes]]:
    """A tar.gz of random bytes (which do not shrink), and the files it holds."""
    files = {"app/firmware.bin": random.Random(seed).randbytes(int(mib * MIB))}
    return fx.tar_package(files), files


def sha256(body: bytes) -> str:
    return hashlib.sha256(body).hexdigest()


def offer(sandbox, body: bytes, *, hardware: str = SUN8I, **server_options) -> None:
    """A device offered `body` as the package of a higher version, served with these options of
    servers/package_server.py."""
    fx.install(sandbox, hardware=hardware)
    sandbox.host_path(INSTALL_DIR).mkdir(parents=True, exist_ok=True)
    fx.serve(sandbox, ok(manifest(workdir=WORKDIR, url=fx.PACKAGE_URL, downfile=NAME,
                                  checksum=sha256(body))))
    fx.serve_packages(sandbox, {NAME: body}, default=server_options)


def assert_installed(sandbox, result, files: dict[str, bytes]) -> None:
    """The extracted files whole, the marker written, the package and its validator gone, and
    no digest error on the way."""
    assert "CHECKSUM(SHA-256 HASH) Error" not in result.stdout, result.describe()
    assert "] INFO File CHECKSUM(SHA-256 HASH) Success\n" in result.stdout, result.describe()
    for name, data in files.items():
        assert sandbox.host_path(f"{WORKDIR}/extract/{name}").read_bytes() == data, name
    assert sandbox.host_path(MARKER).exists(), result.describe()
    assert not sandbox.host_path(SAVE_FILE).exists()
    assert not sandbox.host_path(SAVE_FILE + ".validator").exists()


def package_answers(result) -> list[dict]:
    """The package server's record of each request for the package, in order."""
    return [r for r in fx.package_requests(result) if r["path"].endswith("/pkg/" + NAME)]


def delivered(result) -> int:
    """The body bytes the package server sent for the package."""
    return sum(r["sent"] for r in package_answers(result))


def interruptions(result) -> list[tuple[str, int, str]]:
    """The interruption lines as (error, bytes kept, pause)."""
    return [(m.group(1), int(m.group(2)), m.group(3)) for m in WARN.finditer(result.stdout)]


def seconds(duration: str) -> float:
    """A pause as the log prints it (850ms, 2.4s, 1m3s) in seconds."""
    total = 0.0
    for number, unit in re.findall(r"([\d.]+)(ns|µs|ms|s|m|h)", duration):
        total += float(number) * {"ns": 1e-9, "µs": 1e-6, "ms": 1e-3, "s": 1, "m": 60,
                                  "h": 3600}[unit]
    return total


def figures(result) -> str:
    """The figures a case reports: tries, bytes that reached the device, time."""
    gets = [r for r in package_answers(result) if r["method"] == "GET"]
    return (f"{len(gets)} GETs, {len(interruptions(result))} interruptions, "
            f"{delivered(result)} bytes sent, {result.elapsed:.1f}s")
