"""One signed veltoup run against an update server that serves a manifest, its signature file,
a genuine package and root documents (test_signed_root_chain.py, test_signed_built_in_root.py).
"""

from __future__ import annotations

import json
from pathlib import Path

from . import update_fixtures as fx
from .publisher import Release, Veltopack, write_tree
from .trust_fixtures import FUTURE
from .update_fixtures import BCM, BOARD_URLS, MANIFEST_PATH

FIRMWARE = "1.4.2"
BOARD_URL = BOARD_URLS[BCM]
MANIFEST = "fw" + MANIFEST_PATH
TRUST = "ctrl/trust"  # below /fsapp
CONTENT = {"app/miner": b"#!/bin/sh\necho miner 1.5.0\n"}
REMOUNTS = [[*prefix, "mount", "-o", f"remount,{mode}", point]
            for mode in ("rw", "ro") for point in ("/", "/boot") for prefix in (["sudo"], [])]
ISSUED = "2026-12-01T00:00:00Z"


def root_url(version: int) -> str:
    return f"{BOARD_URL}/root/{version}.json"


def build_release(veltopack: Veltopack, directory: Path) -> Release:
    """A genuine package of CONTENT and its manifest, below directory."""
    return veltopack.build(write_tree(directory / "source", CONTENT), directory / "out")


def manifest(package: Release, **members) -> bytes:
    """The package's manifest with members added (None leaves one out)."""
    document = json.loads(package.manifest.read_bytes())
    document.update({"issued": ISSUED, "expires": FUTURE})
    document.update(members)
    return json.dumps({k: v for k, v in document.items() if v is not None}, indent=2).encode()


def serve(sandbox, package: Release, body: bytes, signature: bytes, roots: dict[int, bytes],
          *, per_file=None, gate: bool = False) -> None:
    """The update server as a web server over the release and the root documents given."""
    files = {MANIFEST: body, MANIFEST + ".sig": signature,
             f"pkg/{package.package.name}": package.package.read_bytes(),
             **{f"fw/root/{version}.json": document for version, document in roots.items()}}
    per_file = dict(per_file or {})
    if gate:
        # dako's manifest is the board URL itself, which is also the root documents' directory.
        files["gate.json"], files["gate.json.sig"] = body, signature
        per_file["fw"], per_file["fw.sig"] = {"file": "gate.json"}, {"file": "gate.json.sig"}
    fx.serve_tree(sandbox, files, per_file=per_file)


def run_veltoup(sandbox, wall_clock: int | None = None, env: dict[str, str] | None = None):
    fx.install(sandbox, fv=FIRMWARE, hardware=BCM, env=env)
    (sandbox.fsapp / "update").mkdir(parents=True, exist_ok=True)
    result = sandbox.run("veltoup", wall_clock=wall_clock)
    assert result.status == 0 and result.stderr == "", result.describe()
    return result


def refusals(result) -> list[str]:
    return [line.removeprefix("[T] ") for line in fx.after_report(result).split("\n")
            if "Manifest refused" in line]


def paths(result) -> list[str]:
    return [request["path"] for request in fx.requests(result)]


def kept_root(sandbox) -> dict:
    return json.loads((sandbox.fsapp / TRUST / "root.json").read_bytes())["signed"]
