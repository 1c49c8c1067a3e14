"""One veltoup installation run: a device whose update server offers a higher version with a
real tar package (test_install.py, test_year_2038.py).
"""

from __future__ import annotations

import hashlib

from . import update_fixtures as fx
from .update_fixtures import INSTALL_DIR, SUN8I, UPDATE_PORT, Answer, manifest, ok

FIRMWARE = "1.4.2"
OFFERED = "1.5.0"
WORKDIR = "/fsapp/download"
PACKAGE_URL = f"http://update01.test:{UPDATE_PORT}/pkg/"
SAVE_FILE = f"{WORKDIR}/velto-1.5.0.tar.gz"

# What the package holds: a directory, then files in it (names relative to the extraction).
CONTENT = {"app/miner": b"#!/bin/sh\necho new miner\n", "app/velto.ini": b"[velto]\nFV=1.5.0\n"}


def package(compression: str = "gz", files: dict[str, bytes] = CONTENT) -> bytes:
    """A tar archive with the directory app/ and the files, compressed with gzip or xz."""
    return fx.tar_package(files, compression)


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def offer(sandbox, body: bytes, *, board=SUN8I, package_answer: Answer | None = None,
          env: dict[str, str] | None = None, **members):
    """A device whose update server offers OFFERED with this package; runs veltoup once."""
    members = {"ver": OFFERED, "workdir": WORKDIR, "url": PACKAGE_URL,
               "downfile": "velto-1.5.0.tar.gz", "checksum": sha256(body), **members}
    document = manifest(**members)
    fx.install(sandbox, fv=FIRMWARE, hardware=board)
    sandbox.host_path(INSTALL_DIR).mkdir(parents=True, exist_ok=True)
    fx.serve(sandbox, ok(document), package_answer or ok(body))
    result = sandbox.run("veltoup", env=env)
    assert result.status == 0 and result.stderr == "", result.describe()
    return result
