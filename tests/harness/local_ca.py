"""The local certificate authority the sandbox trusts in place of the machine's."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

from .errors import SandboxError


class LocalCA:
    """A certificate authority made for one test session; servers get certificates from it.
    It stays valid for 40 years, so that cases with the device's clock past 2038 can trust it.
    A directory that already holds one (the device image's, which its guest trusts) keeps it."""

    def __init__(self, directory: Path):
        self.directory = directory
        directory.mkdir(parents=True, exist_ok=True)
        self.key = directory / "ca.key"
        self.cert = directory / "ca.crt"
        if not (self.key.exists() and self.cert.exists()):
            self._make()
        # Bound over /etc/ssl/certs as a whole, so no certificate of the machine stays trusted.
        self.certs_dir = directory / "certs"
        self.certs_dir.mkdir(exist_ok=True)
        shutil.copyfile(self.cert, self.certs_dir / "ca-certificates.crt")

    def _make(self) -> None:
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "14610",
                 "-subj", "/CN=Velto Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def issue(self, host: str, directory: Path, days: int = 365) -> tuple[Path, Path]:
        """Makes a server certificate for `host`, valid from now for `days`; returns the paths
        of certificate and key."""
        directory.mkdir(parents=True, exist_ok=True)
        key, csr, cert = (directory / f"{host}.{ext}" for ext in ("key", "csr", "crt"))
        extensions = directory / f"{host}.ext"
        extensions.write_text(f"subjectAltName=DNS:{host}\nextendedKeyUsage=serverAuth\n")
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={host}")
        _openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key,
                 "-CAcreateserial", "-days", str(days), "-extfile", extensions, "-out", cert)
        return cert, key


def _openssl(*args) -> None:
    done = subprocess.run(["openssl", *map(str, args)], capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0:
        raise SandboxError(f"openssl {args[0]} failed: {done.stderr.strip()}")
