"""Root documents and signature files for the signed build's cases, made here with openssl so
that a case can also make what a careful publisher never would: a root signed by too few keys,
one of a wrong version, a signature file that repeats a key.

The canonical form a root signature covers is the one the device checks: "velto-root-v1\\n",
then the "signed" value with its keys sorted, no blanks, integers, printable ASCII texts.
"""

from __future__ import annotations

import json
import subprocess
from dataclasses import dataclass
from hashlib import sha256
from pathlib import Path

ROOT_PREFIX = b"velto-root-v1\n"
FUTURE = "2099-01-01T00:00:00Z"


@dataclass(frozen=True)
class Key:
    private: Path
    raw: bytes  # the 32 bytes of the public key

    @property
    def keyid(self) -> str:
        return sha256(self.raw).hexdigest()

    def sign(self, data: bytes) -> bytes:
        source = self.private.with_suffix(".in")
        source.write_bytes(data)
        done = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(self.private),
                               "-rawin", "-in", str(source)], capture_output=True, check=True)
        return done.stdout


def key_of(private: Path) -> Key:
    """The key whose private half is in the PEM file private."""
    der = subprocess.run(["openssl", "pkey", "-in", str(private), "-pubout", "-outform", "DER"],
                         capture_output=True, check=True).stdout
    return Key(private, der[-32:])


def new_key(directory: Path, name: str) -> Key:
    directory.mkdir(parents=True, exist_ok=True)
    private = directory / f"{name}.key"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(private)],
                   capture_output=True, check=True)
    return key_of(private)


def role(keys: list[Key], threshold: int) -> dict:
    return {"keyids": [k.keyid for k in keys], "threshold": threshold}


def root_signed(version: int, roles: dict[str, tuple[list[Key], int]], *,
                expires: str = FUTURE, manifests: dict | None = None) -> dict:
    """The "signed" value of a root: every key of the roles, the roles by name."""
    keys = {k.keyid: {"ed25519": k.raw.hex()} for members, _ in roles.values() for k in members}
    signed = {"type": "velto-root", "version": version, "expires": expires, "keys": keys,
              "roles": {name: role(members, threshold)
                        for name, (members, threshold) in roles.items()}}
    if manifests is not None:
        signed["manifests"] = manifests
    return signed


def canonical(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def root_document(signed: dict, signers: list[Key], *, padding: int = 0) -> bytes:
    """The document as served, signed by each of signers in turn; padding adds that many blanks
    after it (insignificant, so the signatures still hold)."""
    message = ROOT_PREFIX + canonical(signed)
    signatures = [{"keyid": k.keyid, "sig": k.sign(message).hex()} for k in signers]
    return canonical({"signed": signed, "signatures": signatures}) + b"\n" + b" " * padding


def signature_file(body: bytes, signers: list[Key]) -> bytes:
    """A manifest's signature file with one signature by each of signers, in that order."""
    return canonical({"signatures": [{"keyid": k.keyid, "sig": k.sign(body).hex()}
                                     for k in signers]})
