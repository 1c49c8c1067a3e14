"""veltopack, the publisher's tool, run as a publisher runs it: build a package and its
manifest, make a key pair, sign, verify; the same input gives the same bytes; bad input gets a
clear error. (That its releases install on a device is shown by test_signed_updates.py, in the
build with an update key.)"""

from __future__ import annotations

import hashlib
import io
import json
import os
import shutil
import subprocess
import tarfile

import pytest

from tests.harness.publisher import MTIME, write_tree

FILES = {"bin/miner": (b"#!/bin/sh\necho miner\n", 0o755), "bin/tool": (b"x" * 70000, 0o700),
         "etc/velto.ini": b"[velto]\nFV=1.5.0\n", "etc/a-b/c": b"c", "etc/a.b": b"dot",
         "README": b"top level\n"}
URL = "http://updates.example/pkg/"
ISSUED = "2024-12-01T00:00:00Z"


@pytest.fixture
def source(tmp_path):
    root = write_tree(tmp_path / "source", FILES)
    (root / "var" / "empty").mkdir(parents=True)
    return root


def members_of(package) -> list[tuple]:
    with tarfile.open(package) as tar:
        return [(m.name, m.type, m.mode, m.uid, m.gid, m.uname, m.mtime, m.size)
                for m in tar.getmembers()]


@pytest.mark.parametrize("compression", ["gz", "xz"])
def test_build_sign_verify(veltopack, source, tmp_path, compression):
    release = veltopack.build(source, tmp_path / "out", compression=compression,
                              expires="2099-12-31T23:59:59Z", issued="2024-12-01T00:00:00Z",
                              family="bcm", dako="1.1.0", miner="3.2.0",
                              fenu="1.0.4", wisk="1.0.5", veltoconfig="12")
    package = release.package.read_bytes()
    manifest = json.loads(release.manifest.read_text())
    assert manifest == {
        "date": "2024-11-30", "ver": "1.5.0", "workdir": "/fsapp/download",
        "extractdir": "extract", "installdir": "/fsapp/update", "dako": "1.1.0",
        "miner": "3.2.0", "fenu": "1.0.4", "wisk": "1.0.5", "veltoconfig": "12",
        "url": "http://update01.test:8080/pkg/", "downfile": f"velto-1.5.0.tar.{compression}",
        "checksum": hashlib.sha256(package).hexdigest(), "size": len(package),
        "expires": "2099-12-31T23:59:59Z", "issued": "2024-12-01T00:00:00Z", "family": "bcm"}
    # Sorted by name, each directory before what it holds, one owner and time for all.
    assert members_of(release.package) == [
        ("README", tarfile.REGTYPE, 0o644, 0, 0, "", int(MTIME), 10),
        ("bin", tarfile.DIRTYPE, 0o755, 0, 0, "", int(MTIME), 0),
        ("bin/miner", tarfile.REGTYPE, 0o755, 0, 0, "", int(MTIME), 21),
        ("bin/tool", tarfile.REGTYPE, 0o700, 0, 0, "", int(MTIME), 70000),
        ("etc", tarfile.DIRTYPE, 0o755, 0, 0, "", int(MTIME), 0),
        ("etc/a-b", tarfile.DIRTYPE, 0o755, 0, 0, "", int(MTIME), 0),
        ("etc/a-b/c", tarfile.REGTYPE, 0o644, 0, 0, "", int(MTIME), 1),
        ("etc/a.b", tarfile.REGTYPE, 0o644, 0, 0, "", int(MTIME), 3),
        ("etc/velto.ini", tarfile.REGTYPE, 0o644, 0, 0, "", int(MTIME), 17),
        ("var", tarfile.DIRTYPE, 0o755, 0, 0, "", int(MTIME), 0),
        ("var/empty", tarfile.DIRTYPE, 0o755, 0, 0, "", int(MTIME), 0)]

    private, public = veltopack.keygen(tmp_path / "keys", "release")
    assert private.stat().st_mode & 0o777 == 0o600
    signature = veltopack.sign(release.manifest, private)
    assert len(signature.read_bytes()) == 64
    verified = veltopack.run("verify", "--key", public, release.manifest)
    assert verified.stdout == (
        f"{release.manifest}: signature good, version 1.5.0, expires 2099-12-31T23:59:59Z, "
        "issued 2024-12-01T00:00:00Z, for family bcm\n"
        f"{release.package}: {len(package)} bytes, SHA-256 as signed, 11 entries a device "
        "unpacks\n")
    # The raw signature is what OpenSSL's own tool makes and checks, as `sign --help` says.
    checked = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", public,
                              "-rawin", "-in", release.manifest, "-sigfile", signature],
                             capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr


def test_same_input_gives_the_same_bytes(veltopack, source, tmp_path):
    # The issue time is now unless given: a manifest built again is issued anew.
    first = veltopack.build(source, tmp_path / "first", compression="xz", issued=ISSUED)
    # A copy made later: other file times and directory order on disk, the same content.
    copy = tmp_path / "copy"
    shutil.copytree(source, copy, copy_function=shutil.copyfile)
    for name, content in FILES.items():
        (copy / name).chmod(content[1] if isinstance(content, tuple) else 0o644)
    os.utime(copy / "bin" / "miner", (1, 1))
    second = veltopack.build(copy, tmp_path / "second", compression="xz", issued=ISSUED)
    assert first.package.read_bytes() == second.package.read_bytes()
    assert first.manifest.read_bytes() == second.manifest.read_bytes()
    # SOURCE_DATE_EPOCH stands in for --mtime.
    arguments = ["build", "--dir", source, "--out", tmp_path / "third", "--version", "1.5.0",
                 "--url", "http://update01.test:8080/pkg/", "--workdir", "/fsapp/download",
                 "--extractdir", "extract", "--installdir", "/fsapp/update", "--compression",
                 "xz"]
    veltopack.run(*arguments, env={"SOURCE_DATE_EPOCH": MTIME})
    assert (tmp_path / "third" / first.package.name).read_bytes() == first.package.read_bytes()
    # Another time is another package.
    later = veltopack.build(source, tmp_path / "later", compression="xz", mtime="1733000001")
    assert later.package.read_bytes() != first.package.read_bytes()


def test_rebuild_removes_the_old_signature(veltopack, source, tmp_path):
    release = veltopack.build(source, tmp_path / "out")
    private, _ = veltopack.keygen(tmp_path / "keys", "k")
    veltopack.sign(release.manifest, private)
    rebuilt = veltopack.run("build", "--dir", source, "--out", tmp_path / "out", "--version",
                            "1.5.1", "--url", URL, "--workdir", "/w", "--extractdir", "e",
                            "--installdir", "/i", "--mtime", MTIME)
    assert f"removed   {release.signature} (signed an earlier manifest)" in rebuilt.stdout
    assert not release.signature.exists()


# --- verify refuses -------------------------------------------------------------------------

def tamper(path, old: bytes, new: bytes):
    content = path.read_bytes()
    assert old in content
    path.write_bytes(content.replace(old, new, 1))


def flip_last_byte(path):
    content = bytearray(path.read_bytes())
    content[-1] ^= 1
    path.write_bytes(bytes(content))


@pytest.mark.parametrize("spoil, at, error", [
    pytest.param(lambda r, sign_other: tamper(r.manifest, b'"ver": "1.5.0"', b'"ver": "1.5.9"'),
                 None, "signature does not match the key and the content", id="manifest-changed"),
    pytest.param(lambda r, sign_other: sign_other(r.manifest), None,
                 "signature does not match the key and the content", id="signed-by-another-key"),
    pytest.param(lambda r, sign_other: r.signature.unlink(), None,
                 "signature: open {signature}: No such file or directory", id="no-signature"),
    pytest.param(lambda r, sign_other: None, "2100-01-01T00:00:00Z",
                 "the manifest expired at 2099-12-31T23:59:59Z", id="expired"),
    pytest.param(lambda r, sign_other: r.package.write_bytes(r.package.read_bytes() + b"\0"),
                 None, "{package} holds {size_plus_one} bytes; the manifest says {size}",
                 id="package-grew"),
    pytest.param(lambda r, sign_other: flip_last_byte(r.package), None,
                 "{package}: SHA-256 ", id="package-changed"),
])
def test_verify_refuses(veltopack, source, tmp_path, spoil, at, error):
    release = veltopack.build(source, tmp_path / "out", expires="2099-12-31T23:59:59Z")
    private, public = veltopack.keygen(tmp_path / "keys", "release")
    veltopack.sign(release.manifest, private)
    size = release.package.stat().st_size
    other, _ = veltopack.keygen(tmp_path / "keys", "other")
    spoil(release, lambda manifest: veltopack.sign(manifest, other))
    done = veltopack.run("verify", "--key", public, release.manifest,
                         *(["--at", at] if at else []), check=False)
    assert done.returncode == 1 and done.stdout == "", done
    expected = error.format(signature=release.signature, package=release.package, size=size,
                            size_plus_one=size + 1)
    assert done.stderr.startswith("veltopack verify: ") and expected in done.stderr, done.stderr


def test_verify_checks_the_entries_a_device_unpacks(veltopack, tmp_path):
    # A package made by other means, whose file comes before any entry of its directory:
    # the device's extractor would fail on it.
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        entry = tarfile.TarInfo("app/miner")
        entry.size = 2
        tar.addfile(entry, io.BytesIO(b"hi"))
    out = tmp_path / "out"
    out.mkdir()
    (out / "velto-1.5.0.tar.gz").write_bytes(buffer.getvalue())
    digest = hashlib.sha256(buffer.getvalue()).hexdigest()
    (out / "manifest.json").write_text(json.dumps(
        {"ver": "1.5.0", "downfile": "velto-1.5.0.tar.gz", "checksum": digest}))
    private, public = veltopack.keygen(tmp_path / "keys", "k")
    veltopack.sign(out / "manifest.json", private)
    done = veltopack.run("verify", "--key", public, out / "manifest.json", check=False)
    assert done.returncode == 1
    assert 'entry "app/miner" comes before an entry of its directory app' in done.stderr


# --- bad input ------------------------------------------------------------------------------

def symlink_out(root):
    (root / "bin" / "escape").symlink_to("/etc")


def fifo(root):
    os.mkfifo(root / "etc" / "pipe")


BUILD = ["--version", "1.5.0", "--url", URL, "--workdir", "/w", "--extractdir", "e",
         "--installdir", "/i", "--mtime", MTIME]


@pytest.mark.parametrize("arrange, arguments, status, error", [
    pytest.param(None, ["--dir", "{tmp}/missing", "--out", "{tmp}/out", *BUILD], 1,
                 "package directory {tmp}/missing: No such file or directory",
                 id="missing-directory"),
    pytest.param(lambda root: shutil.rmtree(root) or root.mkdir(),
                 ["--dir", "{source}", "--out", "{tmp}/out", *BUILD], 1,
                 "{source}: nothing to pack", id="empty-directory"),
    pytest.param(symlink_out, ["--dir", "{source}", "--out", "{tmp}/out", *BUILD], 1,
                 "{source}/bin/escape: a symbolic link, which may lead out of the package",
                 id="symbolic-link"),
    pytest.param(fifo, ["--dir", "{source}", "--out", "{tmp}/out", *BUILD], 1,
                 "{source}/etc/pipe: not a directory or regular file", id="pipe"),
    pytest.param(None, ["--dir", "{source}", "--out", "{tmp}/out", *BUILD, "--name",
                        "../velto.tar.gz"], 1, 'package name "../velto.tar.gz" is no plain file',
                 id="package-name-leaves-the-output"),
    pytest.param(None, ["--dir", "{source}", "--out", "{tmp}/out", *BUILD, "--name",
                        "velto.tar.xz"], 1, 'package name "velto.tar.xz" does not end in .gz',
                 id="name-against-compression"),
    pytest.param(None, ["--dir", "{source}", "--out", "{tmp}/out", *BUILD, "--compression",
                        "zip"], 1, 'unknown compression "zip" (gz or xz)',
                 id="unknown-compression"),
    pytest.param(None, ["--dir", "{source}", "--out", "{source}/out", *BUILD], 1,
                 "the output directory {source}/out lies inside the package directory",
                 id="output-inside-the-package"),
    pytest.param(None, ["--dir", "{source}", "--out", "{tmp}/out", *BUILD, "--expires",
                        "2099-12-31"], 1, 'expiry: "2099-12-31" is no RFC 3339 date-time',
                 id="expiry-without-time"),
    pytest.param(None, ["--dir", "{source}", "--out", "{tmp}/out", *BUILD, "--issued",
                        "yesterday"], 1, 'issue time: "yesterday" is no RFC 3339 date-time',
                 id="issue-time-no-time"),
    pytest.param(None, ["--dir", "{source}", "--out", "{tmp}/out", *BUILD, "--family", "arm"],
                 1, 'family "arm" is none of bcm, sun8i', id="unknown-family"),
    pytest.param(None, ["--dir", "{source}", "--out", "{tmp}/out", *BUILD[:-2]], 1,
                 "--mtime is needed when SOURCE_DATE_EPOCH is not set", id="no-time"),
    # Every device would read these as version 0.0.0, never an upgrade.
    *(pytest.param(None, ["--dir", "{source}", "--out", "{tmp}/out", "--version", version,
                          *BUILD[2:]], 1, f'--version: invalid semantic version "{version}"',
                   id=f"version-{version}")
      for version in ("not-a-version", "v1.5.0")),
    pytest.param(None, ["--dir", "{source}", *BUILD], 2, "--out is required (see veltopack "
                 "build --help)", id="missing-option"),
    pytest.param(None, ["--dir", "{source}", "--out", "{tmp}/out", "--verison", "1", *BUILD],
                 2, "unknown option --verison", id="unknown-option"),
])
def test_build_refuses(veltopack, source, tmp_path, arrange, arguments, status, error):
    if arrange:
        arrange(source)
    fill = {"tmp": tmp_path, "source": source}
    done = veltopack.run("build", *[a.format(**fill) for a in arguments], check=False)
    assert done.returncode == status and done.stdout == "", done
    assert done.stderr.startswith("veltopack build: "), done.stderr
    assert error.format(**fill) in done.stderr, done.stderr
    assert not (tmp_path / "out").exists() and not (source / "out").exists()


def test_unreadable_file(veltopack, source, tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    (source / "etc" / "velto.ini").chmod(0)
    done = veltopack.run("build", "--dir", source, "--out", tmp_path / "out", *BUILD, check=False)
    assert done.returncode == 1
    assert f"open {source}/etc/velto.ini: Permission denied" in done.stderr
    assert not any((tmp_path / "out").iterdir())  # no half-written package left


@pytest.mark.parametrize("arguments, error", [
    pytest.param(["keygen", "--private", "{keys}/k.key", "--public", "{keys}/new.pub"],
                 "{keys}/k.key exists already; a key is never overwritten", id="keygen-over-a-key"),
    pytest.param(["sign", "--key", "{keys}", "{manifest}"],
                 "private key: read {keys}: Is a directory", id="sign-with-unreadable-key"),
    pytest.param(["sign", "--key", "{keys}/k.pub", "{manifest}"],
                 "private key {keys}/k.pub: no unencrypted PEM private key", id="sign-with-public-key"),
    pytest.param(["sign", "--key", "{keys}/k.key", "{tmp}/none.json"],
                 "manifest: open {tmp}/none.json: No such file or directory", id="sign-missing-manifest"),
    pytest.param(["verify", "--key", "{keys}/k.key", "{manifest}"],
                 "public key {keys}/k.key: no PEM public key", id="verify-with-private-key"),
])
def test_key_and_file_errors(veltopack, tmp_path, arguments, error):
    keys = tmp_path / "keys"
    veltopack.keygen(keys, "k")
    manifest = tmp_path / "manifest.json"
    manifest.write_text('{"ver": "1.5.0"}\n')
    fill = {"keys": keys, "manifest": manifest, "tmp": tmp_path}
    done = veltopack.run(*[a.format(**fill) for a in arguments], check=False)
    assert done.returncode == 1, done
    assert error.format(**fill) in done.stderr, done.stderr


def test_sign_refuses_what_a_device_would_refuse(veltopack, tmp_path):
    private, _ = veltopack.keygen(tmp_path / "keys", "k")
    for body, error in [('{"size": "12"}', "size"),
                        ('{"expires": "2000-01-01T00:00:00Z"}', "expired at 2000-01-01")]:
        manifest = tmp_path / "manifest.json"
        manifest.write_text(body)
        done = veltopack.run("sign", "--key", private, manifest, check=False)
        assert done.returncode == 1 and error in done.stderr and "nothing signed" in done.stderr
        assert not (tmp_path / "manifest.json.sig").exists()


@pytest.mark.parametrize("command", ["build", "keygen", "sign", "verify", "root init",
                                     "root sign", "root rotate"])
def test_help_per_command(veltopack, command):
    done = veltopack.run(*command.split(), "--help")
    assert done.stdout.startswith(f"usage: veltopack {command} [options]")
    assert "--help" in done.stdout and done.stderr == ""


def test_unknown_command(veltopack):
    done = veltopack.run("publish", check=False)
    assert done.returncode == 2
    assert done.stderr == 'veltopack: unknown command "publish" (see veltopack --help)\n'
    assert "build" in veltopack.run("--help").stdout
