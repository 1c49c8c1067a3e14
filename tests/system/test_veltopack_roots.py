"""veltopack's key ceremony, run as the holders of the keys run it: a root document of 2-of-3
root keys made and signed in turn, rotated to replace a lost release key and to revoke a
leaked root key, manifests signed by several release keys, and `verify --root` taking the
chain and the manifest as a device does. (The device's own walk of the chain is tested with
the device build.)"""

from __future__ import annotations

import json
import subprocess
from datetime import datetime, timedelta, timezone

import pytest

from tests.harness.publisher import write_tree

EXPIRES = "2099-01-01T00:00:00Z"
NOW = "2030-06-01T00:00:00Z"  # the time every check runs at, before every expiry here
ISSUED = "2030-05-31T00:00:00Z"


class Ceremony:
    """Key pairs by name in one directory, and the commands the holders run."""

    def __init__(self, veltopack, directory):
        self.veltopack, self.directory = veltopack, directory
        self.keys = {}

    def key(self, name):
        if name not in self.keys:
            self.keys[name] = self.veltopack.keygen(self.directory / "keys", name)
        return self.keys[name]

    def public(self, *names):
        return ",".join(str(self.key(name)[1]) for name in names)

    def run(self, *args, check=True):
        return self.veltopack.run(*args, check=check)

    def sign_root(self, root, *names, previous=None):
        for name in names:
            extra = ["--previous", previous] if previous else []
            self.run("root", "sign", "--key", self.key(name)[0], *extra, root)

    def sign_manifest(self, manifest, *names):
        for name in names:
            self.run("sign", "--form", "keyed", "--key", self.key(name)[0], manifest)

    def verify(self, manifest, root, *args, check=True):
        return self.run("verify", "--root", root, "--at", NOW, *args, manifest, check=check)


@pytest.fixture
def ceremony(veltopack, tmp_path):
    return Ceremony(veltopack, tmp_path)


@pytest.fixture
def root1(ceremony, tmp_path):
    """Version 1: 2 of r1, r2, r3 sign roots; 2 of a1, a2, a3 sign manifests."""
    path = tmp_path / "root.json"
    ceremony.run("root", "init", "--root-keys", ceremony.public("r1", "r2", "r3"),
                 "--root-threshold", "2", "--release-keys", ceremony.public("a1", "a2", "a3"),
                 "--release-threshold", "2", "--expires", EXPIRES, "--out", path)
    ceremony.sign_root(path, "r1", "r2")
    return path


def build(ceremony, tmp_path, name="out", **options):
    source = write_tree(tmp_path / "source", {"bin/miner": b"#!/bin/sh\n"})
    arguments = {"dir": source, "out": tmp_path / name, "version": "1.5.0",
                 "url": "http://update01.test:8080/pkg/", "workdir": "/fsapp/download",
                 "extractdir": "extract", "installdir": "/fsapp/update", "mtime": "1733000000",
                 "issued": ISSUED, **options}
    ceremony.run("build", *[item for key, value in arguments.items() if value is not None
                            for item in (f"--{key}", value)])
    return tmp_path / name / "manifest.json"


def key_id(public_pem_path):
    """The key id as the root document defines it, computed apart from veltopack."""
    import base64
    import hashlib
    body = "".join(public_pem_path.read_text().splitlines()[1:-1])
    return hashlib.sha256(base64.b64decode(body)[12:]).hexdigest()


def sign_outside(root, private, public):
    """Adds a signature to a root document as its format defines it, made by OpenSSL rather
    than veltopack (which signs only with the keys of the roles): how a thief holding a revoked
    key would sign."""
    document = json.loads(root.read_text())
    canonical = json.dumps(document["signed"], sort_keys=True, separators=(",", ":"))
    message = root.with_suffix(".signing")
    message.write_bytes(b"velto-root-v1\n" + canonical.encode("ascii"))
    signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", private, "-rawin",
                                "-in", message], capture_output=True, check=True).stdout
    document["signatures"].append({"keyid": key_id(public), "sig": signature.hex()})
    root.write_text(json.dumps(document, indent=2))


def rotate(ceremony, tmp_path, current, version, *options):
    path = tmp_path / "chain" / f"{version}.json"
    path.parent.mkdir(exist_ok=True)
    ceremony.run("root", "rotate", "--root", current, *options, "--out", path)
    return path


def test_two_of_three_root_made_signed_in_turn_and_used(ceremony, tmp_path):
    path = tmp_path / "root.json"
    made = ceremony.run("root", "init", "--root-keys", ceremony.public("r1", "r2", "r3"),
                        "--root-threshold", "2", "--release-keys", ceremony.public("a1"),
                        "--expires", EXPIRES, "--require-expires", "30d", "--bind-family", "yes",
                        "--out", path)
    assert made.stdout == (
        f"root {path}: version 1, expires {EXPIRES}, 4 keys; roles release 1 of 1, root 2 of 3; "
        "manifests expire within 2592000 s; manifests name their family\n"
        "unsigned: 2 of the root keys sign it in turn with `root sign`\n")
    document = json.loads(path.read_text())
    signed = document["signed"]
    assert document["signatures"] == []
    assert sorted(signed["keys"]) == sorted(key_id(ceremony.key(n)[1]) for n in
                                            ("r1", "r2", "r3", "a1"))
    assert signed["roles"]["root"] == {
        "keyids": [key_id(ceremony.key(n)[1]) for n in ("r1", "r2", "r3")], "threshold": 2}
    assert signed["manifests"] == {"requireExpires": True, "maxLifetime": 2592000,
                                   "bindFamily": True}
    assert path.stat().st_mode & 0o777 == 0o644

    manifest = build(ceremony, tmp_path, expires="2030-06-20T00:00:00Z", family="bcm")
    ceremony.sign_manifest(manifest, "a1")
    one = ceremony.verify(manifest, path, "--family", "bcm", check=False)
    assert one.returncode == 1
    assert one.stderr == (f"veltopack verify: {path}: version 1: signed by 0 of the 2 keys "
                          "needed of its own root role\n")
    outputs = [ceremony.run("root", "sign", "--key", ceremony.key(name)[0], path).stdout
               for name in ("r1", "r3")]
    assert outputs[1] == (f"root {path}: version 1 signed by {key_id(ceremony.key('r3')[1])}; "
                          "its own root keys: 2 of the 2 needed\n")
    good = ceremony.verify(manifest, path, "--family", "bcm")
    assert good.stdout.splitlines()[1] == (
        f"{manifest}: signature good, version 1.5.0, expires 2030-06-20T00:00:00Z, "
        f"issued {ISSUED}, for family bcm")
    # The other family's device refuses it; so does one that knows no family.
    for family, reason in [("sun8i", "for family bcm, not this board's sun8i"),
                           (None, "for family bcm, and this board's family is unknown")]:
        done = ceremony.verify(manifest, path, *(["--family", family] if family else []),
                               check=False)
        assert done.stderr == f"veltopack verify: {manifest}: {reason}\n", done.stderr
    # No command printed anything of a private key, and every private key is its owner's alone.
    for private, _ in ceremony.keys.values():
        assert private.stat().st_mode & 0o777 == 0o600
        secret = "".join(private.read_text().splitlines()[1:-1])
        assert secret not in made.stdout + good.stdout + "".join(outputs)


def test_lost_release_key_replaced_and_leaked_root_key_revoked(ceremony, root1, tmp_path):
    # A release key is lost: version 2 names a new one in its place.
    v2 = rotate(ceremony, tmp_path, root1, 2, "--release-keys",
                ceremony.public("a1", "a2", "a4"))
    ceremony.sign_root(v2, "r1", "r2")
    # Then r3 leaks: version 3 leaves it out and takes r4 in.
    v3 = rotate(ceremony, tmp_path, v2, 3, "--revoke", ceremony.public("r3"), "--root-keys",
                ",".join([key_id(ceremony.key("r1")[1]), key_id(ceremony.key("r2")[1]),
                          str(ceremony.key("r4")[1])]))
    ceremony.sign_root(v3, "r1", "r4", previous=v2)
    ceremony.sign_root(v3, "r2")
    chain = tmp_path / "chain"
    manifest = build(ceremony, tmp_path)
    ceremony.sign_manifest(manifest, "a4", "a2")
    walked = ceremony.verify(manifest, root1, "--chain", chain)
    assert [line.split(":")[0] for line in walked.stdout.splitlines()] == [
        f"root {root1}", f"root {v2}", f"root {v3}", str(manifest), str(manifest.parent /
                                                                          "velto-1.5.0.tar.gz")]
    # The leaked key, with one that is still good, cannot make a version 4.
    v4 = rotate(ceremony, tmp_path, v3, 4, "--release-keys", ceremony.public("a3"),
                "--release-threshold", "1")
    ceremony.sign_root(v4, "r1")
    sign_outside(v4, *ceremony.key("r3"))
    refused = ceremony.verify(manifest, root1, "--chain", chain, check=False)
    assert refused.returncode == 1
    r3 = key_id(ceremony.key("r3")[1])
    assert refused.stderr == (
        f"veltopack verify: {v4}: root version 4 refused: signed by 1 of the 2 keys needed of "
        f"the root role of version 3; counted: {key_id(ceremony.key('r1')[1])}; not counted: "
        f"{r3} (not in the role)\n")
    # Without version 4, a manifest that counts on the lost key is refused by the newest root.
    v4.unlink()
    lost = build(ceremony, tmp_path, name="lost")
    ceremony.sign_manifest(lost, "a3", "a1")
    done = ceremony.verify(lost, root1, "--chain", chain, check=False)
    a3 = key_id(ceremony.key("a3")[1])
    assert (f"signed by 1 of the 2 keys needed of role release of root version 3; counted: "
            f"{key_id(ceremony.key('a1')[1])}; not counted: {a3} (not in the role)") \
        in done.stderr, done.stderr
    # The device built with version 1 alone would still take it.
    assert ceremony.verify(lost, root1).returncode == 0


@pytest.mark.parametrize("signers, chain_signers, error", [
    pytest.param(("r4",), None, "signed by 0 of the 2 keys needed of the root role of version 1",
                 id="next-root-by-new-keys-only"),
    pytest.param(("r1", "r2"), None, "signed by 0 of the 1 keys needed of its own root role",
                 id="next-root-by-old-keys-only"),
    pytest.param(("r1", "r1"), None, None, id="one-key-twice"),
])
def test_next_root_needs_both_thresholds(ceremony, root1, tmp_path, signers, chain_signers,
                                         error):
    v2 = rotate(ceremony, tmp_path, root1, 2, "--root-keys", ceremony.public("r4"),
                "--root-threshold", "1")
    if error is None:
        ceremony.sign_root(v2, signers[0], previous=root1)
        again = ceremony.run("root", "sign", "--key", ceremony.key(signers[1])[0], "--previous",
                             root1, v2, check=False)
        assert again.returncode == 1 and "holds a signature of key" in again.stderr
        return
    ceremony.sign_root(v2, *signers, previous=root1)
    manifest = build(ceremony, tmp_path)
    ceremony.sign_manifest(manifest, "a1", "a2")
    done = ceremony.verify(manifest, root1, "--chain", tmp_path / "chain", check=False)
    assert done.returncode == 1 and f"{v2}: root version 2 refused: {error}" in done.stderr, \
        done.stderr


def test_a_version_out_of_turn_is_refused(ceremony, root1, tmp_path):
    v2 = rotate(ceremony, tmp_path, root1, 2, "--expires", "2098-01-01T00:00:00Z")
    v3 = rotate(ceremony, tmp_path, v2, 3)
    ceremony.sign_root(v3, "r1", "r2")
    v3.rename(v2)  # version 3 where version 2 belongs
    manifest = build(ceremony, tmp_path)
    ceremony.sign_manifest(manifest, "a1", "a2")
    done = ceremony.verify(manifest, root1, "--chain", tmp_path / "chain", check=False)
    assert done.stderr == (f"veltopack verify: {v2}: root version 2 refused: the document is of "
                           "version 3\n")


def test_manifest_signatures_counted_as_a_device_counts(ceremony, root1, tmp_path):
    manifest = build(ceremony, tmp_path)
    signature = manifest.with_name("manifest.json.sig")
    ceremony.sign_manifest(manifest, "a1")
    a1 = key_id(ceremony.key("a1")[1])
    done = ceremony.verify(manifest, root1, check=False)
    assert done.stderr == (f"veltopack verify: {manifest}: signed by 1 of the 2 keys needed of "
                           f"role release of root version 1; counted: {a1}\n")
    # The same signature twice, written by hand: it counts once.
    entries = json.loads(signature.read_text())["signatures"]
    signature.write_text(json.dumps({"signatures": entries * 2}))
    done = ceremony.verify(manifest, root1, check=False)
    assert done.stderr.endswith(f"not counted: {a1} (signed twice)\n"), done.stderr
    # A raw signature over the keyed file is refused; the keyed form adds to the list.
    signature.write_text(json.dumps({"signatures": entries}))
    ceremony.sign_manifest(manifest, "a3")
    assert len(json.loads(signature.read_text())["signatures"]) == 2
    assert len(signature.read_bytes()) < 8192
    assert ceremony.verify(manifest, root1).returncode == 0
    ceremony.run("sign", "--key", ceremony.key("a2")[0], manifest)
    assert len(signature.read_bytes()) == 64
    keyed = ceremony.run("sign", "--form", "keyed", "--key", ceremony.key("a1")[0], manifest,
                         check=False)
    assert keyed.returncode == 1 and "holds a raw signature" in keyed.stderr


@pytest.mark.parametrize("build_options, verify_options, error", [
    pytest.param({}, [], 'no "expires", which root version 1 requires', id="no-expiry"),
    pytest.param({"expires": "2030-07-01T00:00:01Z"}, [],
                 "expires at 2030-07-01T00:00:01Z, more than the 2592000 seconds after its "
                 f"issue at {ISSUED} that root version 1 allows", id="lifetime-too-long"),
    pytest.param({"expires": "2030-06-10T00:00:00Z"}, ["--floor", "2030-05-31T00:00:01Z"],
                 f"signed at {ISSUED}, before 2030-05-31T00:00:01Z already accepted",
                 id="issued-before-the-floor"),
    # A clock in the past counts as the floor's time.
    pytest.param({"expires": "2030-06-10T00:00:00Z", "issued": "2030-06-09T00:00:00Z"},
                 ["--at", "2020-01-01T00:00:00Z", "--floor", "2030-06-10T00:00:00Z"],
                 "signed at 2030-06-09T00:00:00Z, before 2030-06-10T00:00:00Z already accepted",
                 id="clock-in-the-past"),
    pytest.param({"expires": "2030-06-10T00:00:00Z"}, [], None, id="within-the-rules"),
])
def test_freeze_rules(ceremony, tmp_path, build_options, verify_options, error):
    root = tmp_path / "root.json"
    ceremony.run("root", "init", "--root-keys", ceremony.public("r1"), "--release-keys",
                 ceremony.public("a1"), "--expires", EXPIRES, "--require-expires", "30d",
                 "--out", root)
    ceremony.sign_root(root, "r1")
    manifest = build(ceremony, tmp_path, **build_options)
    ceremony.sign_manifest(manifest, "a1")
    at = [] if "--at" in verify_options else ["--at", NOW]
    done = ceremony.run("verify", "--root", root, *at, *verify_options, manifest, check=False)
    if error is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.stderr == f"veltopack verify: {manifest}: {error}\n", done.stderr


def test_build_issues_now_by_default(ceremony, tmp_path):
    before = datetime.now(timezone.utc).replace(microsecond=0)
    manifest = build(ceremony, tmp_path, issued=None)
    issued = datetime.fromisoformat(json.loads(manifest.read_text())["issued"].replace("Z",
                                                                                      "+00:00"))
    assert before <= issued <= datetime.now(timezone.utc) + timedelta(seconds=1)


@pytest.mark.parametrize("arguments, error", [
    pytest.param(["root", "init", "--root-keys", "{r1}", "--release-keys", "{a1}",
                  "--root-threshold", "2", "--expires", EXPIRES, "--out", "{tmp}/r.json"],
                 "role root needs 2 of its 1 keys", id="threshold-above-the-keys"),
    pytest.param(["root", "init", "--root-keys", "{r1}", "--expires", EXPIRES, "--out",
                  "{tmp}/r.json"], "the role release needs its keys (--release-keys)",
                 id="no-release-keys"),
    pytest.param(["root", "init", "--root-keys", "{r1},{r1}", "--release-keys", "{a1}",
                  "--expires", EXPIRES, "--out", "{tmp}/r.json"], "names key", id="key-twice"),
    pytest.param(["root", "init", "--root-keys", "{r1key}", "--release-keys", "{a1}",
                  "--expires", EXPIRES, "--out", "{tmp}/r.json"], "no PEM public key",
                 id="private-key-as-public"),
    pytest.param(["root", "init", "--root-keys", "{r1}", "--release-keys", "{a1}",
                  "--expires", "2001-01-01T00:00:00Z", "--out", "{tmp}/r.json"],
                 "--expires lies in the past", id="expired"),
    pytest.param(["root", "sign", "--key", "{a1key}", "{root}"],
                 "is not a root key of version 1", id="sign-with-a-release-key"),
    pytest.param(["root", "rotate", "--root", "{root}", "--revoke", "{r1}", "--out",
                  "{tmp}/r.json"], "role root has no key", id="revoke-the-last-root-key"),
    pytest.param(["verify", "--key", "{a1}", "--root", "{root}", "{tmp}/m.json"],
                 "give either --key", id="key-and-root"),
])
def test_ceremony_refuses(ceremony, tmp_path, arguments, error):
    root = tmp_path / "root.json"
    ceremony.run("root", "init", "--root-keys", ceremony.public("r1"), "--release-keys",
                 ceremony.public("a1"), "--expires", EXPIRES, "--out", root)
    fill = {"tmp": tmp_path, "root": root, "r1": ceremony.key("r1")[1],
            "a1": ceremony.key("a1")[1], "r1key": ceremony.key("r1")[0],
            "a1key": ceremony.key("a1")[0]}
    before = root.read_bytes()
    done = ceremony.run(*[a.format(**fill) for a in arguments], check=False)
    assert done.returncode == 1 and error in done.stderr, done
    assert not (tmp_path / "r.json").exists() and root.read_bytes() == before
