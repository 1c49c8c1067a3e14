"""veltopack, the publisher's tool, as the tests and the demo run it: a directory of files
made into a package and its manifest, key pairs, signatures.

This module does not depend on pytest, so the demo uses it as well.
"""

from __future__ import annotations

import os
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence

from .sandbox import PASSED_THROUGH_ENV, PASSED_THROUGH_ENV_PREFIXES

# The time every packaged entry carries unless a case chooses another: 2024-11-30T18:13:20Z.
MTIME = "1733000000"


def write_tree(root: Path, files: dict[str, bytes | tuple[bytes, int]]) -> Path:
    """Writes files (relative name -> content, or (content, mode)) below root; returns root."""
    for name, entry in files.items():
        content, mode = entry if isinstance(entry, tuple) else (entry, 0o644)
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        path.chmod(mode)
    return root


@dataclass(frozen=True)
class Release:
    """What `veltopack build` wrote."""

    manifest: Path
    package: Path

    @property
    def signature(self) -> Path:
        return self.manifest.with_name(self.manifest.name + ".sig")


@dataclass(frozen=True)
class Veltopack:
    program: Path
    emulator: Sequence[str] = field(default_factory=tuple)

    def run(self, *args: str | Path, env: dict[str, str] | None = None,
            check: bool = True) -> subprocess.CompletedProcess:
        """Runs veltopack with env and only those variables of ours that an emulator or a
        sanitizer reads; with check, a failure raises with its output."""
        passed = {key: value for key, value in os.environ.items()
                  if key in PASSED_THROUGH_ENV or key.startswith(PASSED_THROUGH_ENV_PREFIXES)}
        done = subprocess.run([*self.emulator, str(self.program), *map(str, args)],
                              capture_output=True, text=True, timeout=120,
                              env={**passed, "PATH": "/usr/bin:/bin", **(env or {})})
        if check and done.returncode != 0:
            raise AssertionError(f"veltopack {' '.join(map(str, args))} ended with "
                                 f"{done.returncode}:\n{done.stdout}{done.stderr}")
        return done

    def build(self, source: Path, out: Path, *, version: str = "1.5.0",
              url: str = "http://update01.test:8080/pkg/", compression: str = "gz",
              **options: str) -> Release:
        """Builds the package of source into out for a device whose directories are the
        test devices' (/fsapp/download, extract, /fsapp/update); options add --name value."""
        arguments = {"dir": source, "out": out, "version": version, "url": url,
                     "workdir": "/fsapp/download", "extractdir": "extract",
                     "installdir": "/fsapp/update", "mtime": MTIME, "compression": compression,
                     **options}
        self.run("build", *[item for name, value in arguments.items()
                             for item in (f"--{name}", value)])
        name = options.get("name", f"velto-{version}.tar.{compression}")
        return Release(manifest=out / options.get("manifest", "manifest.json"), package=out / name)

    def keygen(self, directory: Path, name: str) -> tuple[Path, Path]:
        """A new key pair in directory: (private key, public key)."""
        directory.mkdir(parents=True, exist_ok=True)
        private, public = directory / f"{name}.key", directory / f"{name}.pub"
        self.run("keygen", "--private", private, "--public", public)
        return private, public

    def sign(self, manifest: Path, key: Path) -> Path:
        self.run("sign", "--key", key, manifest)
        return manifest.with_name(manifest.name + ".sig")
