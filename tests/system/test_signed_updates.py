"""A build with an update key, seen from outside: veltoup and dako act on a manifest only
when its detached signature, fetched from <manifest URL>.sig, verifies with the key the build
embeds, and only until the manifest's expiry; the package's download stops at the signed size.

Releases are made by the real veltopack and signed with the test build's key (--update-key).
Each forgery is what someone who answers for the update server could serve instead. The
device is a Broadcom board, where acting on a manifest means remounting the root filesystem,
so a refused manifest shows in the absence of any remount.
"""

from __future__ import annotations

import json
import random
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

from tests.harness import update_fixtures as fx
from tests.harness.publisher import Release, Veltopack, write_tree
from tests.harness.update_fixtures import BCM, BOARD_URLS, MANIFEST_PATH

FIRMWARE = "1.4.2"
CONTENT = {"app/miner": (b"#!/bin/sh\necho miner 1.5.0\n", 0o755),
           "app/velto.ini": b"[velto]\nFV=1.5.0\n",
           # Incompressible, so the package spans many of the download's pieces.
           "app/maps/tiles.bin": random.Random(7).randbytes(200_000)}
FUTURE = "2099-01-01T00:00:00Z"
PAST = "2020-01-01T00:00:00Z"
# Where each program looks: veltoup appends the UPDATE setting to the board URL, dako does not.
UPDATER_MANIFEST = "fw" + MANIFEST_PATH
GATE_MANIFEST = "fw"
BOARD_URL = BOARD_URLS[BCM]
MARKER = "update/touch.json"
REMOUNTS = [[*prefix, "mount", "-o", f"remount,{mode}", point]
            for mode in ("rw", "ro") for point in ("/", "/boot") for prefix in (["sudo"], [])]
DOES_NOT_MATCH = "the signature does not match the key and the content"
# The one request of trust beyond the signature when the server holds no root documents.
NO_NEXT_ROOT = "/fw/root/2.json"


@dataclass(frozen=True)
class Forger:
    """What a forgery is made with: the tool, the release's key and sources, scratch space."""

    veltopack: Veltopack
    key: Path
    source: Path
    scratch: Path


@pytest.fixture
def release(veltopack, update_key, tmp_path) -> Release:
    """CONTENT as version 1.5.0, signed with the build's key, expiring far ahead."""
    made = veltopack.build(write_tree(tmp_path / "source", CONTENT), tmp_path / "out",
                           expires=FUTURE)
    veltopack.sign(made.manifest, update_key)
    return made


@pytest.fixture
def forger(veltopack, update_key, tmp_path) -> Forger:
    return Forger(veltopack, update_key, tmp_path / "source", tmp_path / "forger")


def serve_release(sandbox, release: Release, manifest_path: str, per_file=None) -> None:
    """The update server as a web server over the release: the manifest at manifest_path,
    its signature (when there is one) beside it, the package under pkg/."""
    files = {manifest_path: release.manifest.read_bytes(),
             f"pkg/{release.package.name}": release.package.read_bytes()}
    if release.signature.exists():
        files[manifest_path + ".sig"] = release.signature.read_bytes()
    fx.serve_tree(sandbox, files, per_file=per_file)


def paths(result) -> list[str]:
    return [request["path"] for request in fx.requests(result)]


# --- forgeries ---------------------------------------------------------------------------

def offer_another_version(release, forger):
    # Under the genuine signature, a version the publisher never signed.
    text = release.manifest.read_bytes()
    release.manifest.write_bytes(text.replace(b'"ver": "1.5.0"', b'"ver": "9.9.9"', 1))


def flip_a_signature_bit(release, forger):
    signature = bytearray(release.signature.read_bytes())
    signature[17] ^= 0x04
    release.signature.write_bytes(bytes(signature))


def sign_with_another_key(release, forger):
    other, _ = forger.veltopack.keygen(forger.scratch, "other")
    forger.veltopack.sign(release.manifest, other)


def remove_the_signature(release, forger):
    release.signature.unlink()


def cut_the_signature(release, forger):
    release.signature.write_bytes(release.signature.read_bytes()[:63])


def replay_after_expiry(release, forger):
    # A manifest genuinely signed while it was valid, served after its expiry. veltopack does
    # not sign an expired manifest, so openssl signs it here, as it would have been back then.
    forger.veltopack.build(forger.source, release.manifest.parent, expires=PAST)
    subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(forger.key), "-rawin",
                    "-in", str(release.manifest), "-out", str(release.signature)], check=True)


FORGERIES = [
    pytest.param(offer_another_version, DOES_NOT_MATCH, id="tampered-manifest"),
    pytest.param(flip_a_signature_bit, DOES_NOT_MATCH, id="tampered-signature"),
    pytest.param(sign_with_another_key, DOES_NOT_MATCH, id="signed-by-another-key"),
    pytest.param(remove_the_signature, "no signature: GET {url}.sig: status 404",
                 id="missing-signature"),
    pytest.param(cut_the_signature, "the signature holds 63 bytes, not 64",
                 id="signature-cut-short"),
    pytest.param(replay_after_expiry, f"the manifest expired at {PAST}", id="expired"),
]


# --- veltoup -----------------------------------------------------------------------------

def run_veltoup(sandbox, release, per_file=None):
    fx.install(sandbox, fv=FIRMWARE, hardware=BCM)
    (sandbox.fsapp / "update").mkdir(parents=True, exist_ok=True)
    serve_release(sandbox, release, UPDATER_MANIFEST, per_file)
    result = sandbox.run("veltoup")
    assert result.status == 0 and result.stderr == "", result.describe()
    return result


def test_signed_release_from_veltopack_installs(sandbox, release):
    result = run_veltoup(sandbox, release)
    text = fx.after_report(result)
    assert "Manifest refused" not in text and "ERR!" not in text, result.describe()
    assert paths(result) == ["/" + UPDATER_MANIFEST, f"/{UPDATER_MANIFEST}.sig", NO_NEXT_ROOT,
                             f"/pkg/{release.package.name}"]
    for name, entry in CONTENT.items():
        content, mode = entry if isinstance(entry, tuple) else (entry, 0o644)
        extracted = sandbox.fsapp / "download" / "extract" / name
        assert extracted.read_bytes() == content
        assert extracted.stat().st_mode & 0o777 == mode
    marker = json.loads((sandbox.fsapp / MARKER).read_text())
    assert marker == {"data": "2024-11-30", "ver": "1.5.0", "update": "yes"}
    assert result.calls() == REMOUNTS


@pytest.mark.parametrize("forge, reason", FORGERIES)
def test_veltoup_refuses_a_forged_manifest(sandbox, release, forger, forge, reason):
    forge(release, forger)
    result = run_veltoup(sandbox, release)
    url = BOARD_URL + MANIFEST_PATH
    # Nothing after the refusal: no echo of the manifest, no decision, no closing remount.
    assert fx.after_report(result) == "\n".join([
        f"[T] INFO Currnt Firmware version : {FIRMWARE}", "[T] " + "=" * 60,
        f"[T] INFO /proc/cpuinfo soc : {BCM}", f"[T] INFO {BOARD_URL}",
        f"[T] ERR! Manifest refused : {reason.format(url=url)}", ""])
    assert result.calls() == []
    # The root chain is walked once the signature file has come.
    walked = [NO_NEXT_ROOT] if release.signature.exists() else []
    assert paths(result) == ["/" + UPDATER_MANIFEST, f"/{UPDATER_MANIFEST}.sig", *walked]
    assert not (sandbox.fsapp / MARKER).exists()


@pytest.mark.parametrize("server_options, partial_kept", [
    # The announced length shows the excess before the first byte.
    pytest.param({}, False, id="announced-length"),
    # Without one, the excess shows in the body; what came before it stays for a resumed run.
    pytest.param({"content_length": False}, True, id="no-announced-length"),
])
def test_download_stops_at_the_signed_size(sandbox, release, server_options, partial_kept):
    # The signed bytes with a mebibyte more behind them: the digest would catch the package
    # only after the whole of it had filled the device's storage.
    signed_size = release.package.stat().st_size
    release.package.write_bytes(release.package.read_bytes() + bytes(1 << 20))
    result = run_veltoup(sandbox, release,
                         per_file={f"pkg/{release.package.name}": server_options})
    url = f"http://update01.test:{fx.UPDATE_PORT}/pkg/{release.package.name}"
    too_large = f"GET {url}: larger than the {signed_size} bytes allowed"
    lines = fx.after_report(result).split("\n")
    assert f"[T] ERR! Download failed: {too_large}" in lines, result.describe()
    assert lines[-2] == f"[T] ERR! Error downloading file : {too_large}", result.describe()
    saved = sandbox.fsapp / "download" / release.package.name
    assert saved.exists() == partial_kept
    if partial_kept:
        assert 0 < saved.stat().st_size <= signed_size
        assert release.package.read_bytes().startswith(saved.read_bytes())
    assert not (sandbox.fsapp / "download" / "extract").exists()
    assert not (sandbox.fsapp / MARKER).exists()
    assert result.calls() == REMOUNTS  # the download began, so the root was writable a while


# --- dako --------------------------------------------------------------------------------

EXECUTED = "### VELTO DAEMON EXECUTED"
RESTART = ">>> VELTO DAEMON RESTART"
GATE_HEAD = [f"[T] INFO Currnt Firmware version : {FIRMWARE}",
             f"[T] INFO /proc/cpuinfo soc : {BCM}"]


def launch(sandbox, release):
    fx.install(sandbox, fv=FIRMWARE, hardware=BCM)
    serve_release(sandbox, release, GATE_MANIFEST)
    fx.install_miner(sandbox, "exit 0")
    result = sandbox.run("dako", stop_when=RESTART + "\n")
    assert not result.timed_out and result.stderr == "", result.describe()
    return result


def test_signed_announcement_stops_dako(sandbox, release):
    result = launch(sandbox, release)
    rule = "[T] " + "/" * 60
    assert fx.after_report(result) == "\n".join(GATE_HEAD + [
        rule, "[T]                  Update Infomation : 1.5.0", rule,
        "[T] INFO An upgrade is required. Terminating the process.", ""])
    assert result.status == 0 and fx.miner_runs(sandbox) == []
    assert paths(result) == ["/" + GATE_MANIFEST, f"/{GATE_MANIFEST}.sig", NO_NEXT_ROOT]


@pytest.mark.parametrize("forge, reason", FORGERIES)
def test_forged_announcement_lets_dako_start_the_daemon(sandbox, release, forger, forge, reason):
    forge(release, forger)
    result = launch(sandbox, release)
    assert fx.after_report(result) == "\n".join(GATE_HEAD + [
        f"[T] ERR! Manifest refused : {reason.format(url=BOARD_URL)}", EXECUTED, RESTART, ""])
    assert result.stopped and len(fx.miner_runs(sandbox)) == 1
    walked = [NO_NEXT_ROOT] if release.signature.exists() else []
    assert paths(result) == ["/" + GATE_MANIFEST, f"/{GATE_MANIFEST}.sig", *walked]


# --- a signature without end -------------------------------------------------------------

@pytest.mark.parametrize("announce", [pytest.param(True, id="length-announced"),
                                      pytest.param(False, id="no-length")])
@pytest.mark.parametrize("program", ["veltoup", "dako"])
def test_endless_signature_is_refused_past_its_bound(sandbox, release, program, announce):
    # The genuine manifest, then a .sig answer of 64 MiB: one byte past the 8 KiB of a
    # signature file already shows it is none, so the program stops reading there.
    flood = 64 << 20
    fx.install(sandbox, fv=FIRMWARE, hardware=BCM)
    fx.serve(sandbox, fx.ok(release.manifest.read_bytes()),
             fx.Answer(flood=flood, announce=announce))
    fx.install_miner(sandbox, "exit 0")
    url = BOARD_URL + (MANIFEST_PATH if program == "veltoup" else "")
    refused = (f"[T] ERR! Manifest refused : no signature: GET {url}.sig: "
               "body larger than the 8192 bytes allowed")
    result = sandbox.run(program, stop_when=RESTART + "\n" if program == "dako" else None)
    assert not result.timed_out and result.stderr == "", result.describe()
    if program == "veltoup":
        assert fx.after_report(result) == "\n".join([
            f"[T] INFO Currnt Firmware version : {FIRMWARE}", "[T] " + "=" * 60,
            f"[T] INFO /proc/cpuinfo soc : {BCM}", f"[T] INFO {BOARD_URL}", refused, ""])
        assert result.calls() == []
    else:
        assert fx.after_report(result) == "\n".join(GATE_HEAD + [refused, EXECUTED, RESTART, ""])
        assert result.stopped and len(fx.miner_runs(sandbox)) == 1
    floods = fx.floods(result)
    assert len(floods) == 1 and floods[0]["taken"] < flood // 4, floods
