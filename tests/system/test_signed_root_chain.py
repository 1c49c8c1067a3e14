"""A signed build walks the root chain before it acts on a manifest: root/<N+1>.json beside the
board's manifests, each accepted only when the threshold of the trusted root's root keys and of
its own signed it, kept in the trust state (TRUSTDIR, /fsapp/ctrl/trust) before the next, until
the server answers 404. The manifest is then checked under the newest root.

The build embeds one key (VELTO_UPDATE_PUBLIC_KEY): its root of version 1 has that key as its
only root and release key. Every case starts there and rotates to ROOT_KEYS (2 of 3) and
RELEASE_KEYS (2 of 3), as a fleet built today would. Each attack is what someone who answers for
the update server (or replays what it once served) could do; each is refused by its own reason,
and veltoup then ends without remounting anything.
"""

from __future__ import annotations

import subprocess
import time
from dataclasses import dataclass

import pytest

from tests.harness import trust_fixtures as tf
from tests.harness import update_fixtures as fx
from tests.harness.publisher import Release, write_tree
from tests.harness.trust_runs import (CONTENT, FIRMWARE, ISSUED, MANIFEST, REMOUNTS, TRUST,
                                      build_release, kept_root, manifest, paths, refusals,
                                      root_url, run_veltoup, serve)
from tests.harness.update_fixtures import BCM

EXPIRED = "2026-06-01T00:00:00Z"
# What the board's clock reads in the attack cases: 2020-01-01, before every time they sign.
BOARD_CLOCK = 1_577_836_800
RESTART = ">>> VELTO DAEMON RESTART"


@dataclass
class Trust:
    """The keys of a case: the build's own, three root keys, four release keys, a stranger."""

    built: tf.Key
    root: list[tf.Key]
    release: list[tf.Key]
    stranger: tf.Key

    def rotation(self, version: int, *, release=None, signers=None, manifests=None,
                 padding: int = 0) -> bytes:
        """Root `version` with the root keys 2 of 3 and `release` (2 of the first three release
        keys unless given), signed by the root keys of the version before (the build's key for
        version 2) and its own."""
        release = release or (self.release[:3], 2)
        signed = tf.root_signed(version, {"root": (self.root, 2), "release": release},
                                manifests=manifests)
        if signers is None:
            signers = ([self.built] if version == 2 else []) + self.root[:2]
        return tf.root_document(signed, signers, padding=padding)


@pytest.fixture
def trust(update_key, tmp_path) -> Trust:
    keys = tmp_path / "keys"
    return Trust(built=tf.key_of(update_key),
                 root=[tf.new_key(keys, f"root{n}") for n in range(3)],
                 release=[tf.new_key(keys, f"release{n}") for n in range(4)],
                 stranger=tf.new_key(keys, "stranger"))


@pytest.fixture
def package(tmp_path, veltopack) -> Release:
    """A genuine package and its manifest; each case adds the members it signs."""
    return build_release(veltopack, tmp_path / "release")


def keep(sandbox, root: bytes | None = None, issued: str | None = None) -> None:
    """A trust state that earlier runs left."""
    if root is not None:
        sandbox.write(f"/fsapp/{TRUST}/root.json", root)
    if issued is not None:
        sandbox.write(f"/fsapp/{TRUST}/issued", issued + "\n")


# --- attacks -------------------------------------------------------------------------------
# Each makes (manifest, signature file, roots served, trust state kept) from the case's keys and
# returns the reason its refusal names.

def one_key_of_two(trust, body):
    return (tf.signature_file(body, trust.release[:1]), {2: trust.rotation(2)}, {},
            "signed by 1 of the 2 keys needed of role release of root version 2; "
            f"counted: {trust.release[0].keyid}")


def one_key_twice(trust, body):
    twice = [trust.release[0], trust.release[0]]
    return (tf.signature_file(body, twice), {2: trust.rotation(2)}, {},
            "signed by 1 of the 2 keys needed of role release of root version 2; "
            f"counted: {trust.release[0].keyid}; not counted: {trust.release[0].keyid} "
            "(signed twice)")


def key_not_in_the_role(trust, body):
    signers = [trust.release[0], trust.stranger]
    return (tf.signature_file(body, signers), {2: trust.rotation(2)}, {},
            "signed by 1 of the 2 keys needed of role release of root version 2; "
            f"counted: {trust.release[0].keyid}; not counted: {trust.stranger.keyid} "
            "(not in the role)")


def key_revoked_by_a_rotation(trust, body):
    # Version 3 leaves release key 2 out (leaked) and brings key 3 in.
    revoked = trust.release[2]
    roots = {2: trust.rotation(2), 3: trust.rotation(3, release=(
        [trust.release[0], trust.release[1], trust.release[3]], 2))}
    return (tf.signature_file(body, [trust.release[0], revoked]), roots, {},
            "signed by 1 of the 2 keys needed of role release of root version 3; "
            f"counted: {trust.release[0].keyid}; not counted: {revoked.keyid} (not in the role)")


def root_skips_a_version(trust, body):
    # Version 3 without 2: the device asks for 2, hears 404, and stays at the built root.
    signers = trust.release[:2]
    return (tf.signature_file(body, signers), {3: trust.rotation(3)}, {},
            "signed by 0 of the 1 keys needed of role release of root version 1; not counted: "
            + ", ".join(f"{k.keyid} (not in the role)" for k in signers))


def root_by_the_new_keys_only(trust, body):
    return (tf.signature_file(body, trust.release[:2]),
            {2: trust.rotation(2, signers=trust.root[:2])}, {},
            "root version 2 refused: signed by 0 of the 1 keys needed of the root role of "
            "version 1; not counted: "
            + ", ".join(f"{k.keyid} (not in the role)" for k in trust.root[:2])
            + f" (GET {root_url(2)})")


def root_by_the_old_key_only(trust, body):
    return (tf.signature_file(body, trust.release[:2]),
            {2: trust.rotation(2, signers=[trust.built])}, {},
            "root version 2 refused: signed by 0 of the 2 keys needed of its own root role; "
            f"not counted: {trust.built.keyid} (not in the role) (GET {root_url(2)})")


def older_root_served_again(trust, body):
    # The device holds version 3; version 2 is served again in the place of version 4.
    return (tf.signature_file(body, trust.release[:2]), {4: trust.rotation(2)},
            {"root": trust.rotation(3)},
            f"root version 4 refused: the document is of version 2 (GET {root_url(4)})")


def oversized_root(trust, body):
    return (tf.signature_file(body, trust.release[:2]),
            {2: trust.rotation(2, padding=64 * 1024)}, {},
            f"root version 2 could not be fetched: GET {root_url(2)}: "
            "body larger than the 65536 bytes allowed")


def manifest_for_the_other_family(trust, body):
    return (tf.signature_file(body, trust.release[:2]),
            {2: trust.rotation(2, manifests={"bindFamily": True})}, {},
            "for family sun8i, not this board's bcm")


def manifest_signed_before_the_floor(trust, body):
    return (tf.signature_file(body, trust.release[:2]), {2: trust.rotation(2)},
            {"issued": "2026-12-02T00:00:00Z"},
            f"signed at {ISSUED}, before 2026-12-02T00:00:00Z already accepted")


def manifest_without_expires(trust, body):
    return (tf.signature_file(body, trust.release[:2]),
            {2: trust.rotation(2, manifests={"requireExpires": True})}, {},
            'no "expires", which root version 2 requires')


def clock_set_in_the_past(trust, body):
    # The board boots with its clock in 2020 (the case's wall clock), after it accepted a
    # manifest signed at ISSUED: one that expired before that stays expired.
    return (tf.signature_file(body, trust.release[:2]), {2: trust.rotation(2)},
            {"issued": ISSUED}, f"the manifest expired at {EXPIRED}")


ATTACKS = [
    pytest.param(one_key_of_two, {}, id="one-key-of-a-2-of-3-release-role"),
    pytest.param(one_key_twice, {}, id="signature-repeated-by-one-key"),
    pytest.param(key_not_in_the_role, {}, id="key-not-in-the-role"),
    pytest.param(key_revoked_by_a_rotation, {}, id="key-revoked-by-a-rotation"),
    pytest.param(root_skips_a_version, {}, id="root-n-plus-2-without-n-plus-1"),
    pytest.param(root_by_the_new_keys_only, {}, id="root-signed-by-the-new-keys-only"),
    pytest.param(root_by_the_old_key_only, {}, id="root-signed-by-the-old-key-only"),
    pytest.param(older_root_served_again, {}, id="older-root-after-a-newer"),
    pytest.param(oversized_root, {}, id="oversized-root"),
    pytest.param(manifest_for_the_other_family, {"family": "sun8i"}, id="other-board-family"),
    pytest.param(manifest_signed_before_the_floor, {}, id="signed-before-one-accepted"),
    pytest.param(manifest_without_expires, {"expires": None}, id="no-expires-where-required"),
    pytest.param(clock_set_in_the_past, {"issued": None, "expires": EXPIRED},
                 id="clock-in-the-past-with-an-expired-manifest"),
]


@pytest.mark.parametrize("attack, members", ATTACKS)
def test_attack_is_refused(sandbox, trust, package, any_clock_shim, attack, members):
    body = manifest(package, **members)
    signature, roots, state, reason = attack(trust, body)
    keep(sandbox, **state)
    serve(sandbox, package, body, signature, roots)
    sandbox.clock_shim = any_clock_shim
    result = run_veltoup(sandbox, wall_clock=BOARD_CLOCK)
    assert result.stdout.startswith("[2020-01-01 "), result.describe()  # the clock was moved
    assert refusals(result) == [f"ERR! Manifest refused : {reason}"], result.describe()
    assert result.calls() == []
    assert f"/pkg/{package.package.name}" not in paths(result)


def test_chain_longer_than_a_run_is_walked_over_two_runs(sandbox, trust, package):
    # 33 rotations pending: the first run accepts 32 of them, keeps each, and refuses the
    # manifest; the second takes the last one and installs.
    roots = {version: trust.rotation(version) for version in range(2, 35)}
    body = manifest(package)
    serve(sandbox, package, body, tf.signature_file(body, trust.release[:2]), roots)
    first = run_veltoup(sandbox)
    assert refusals(first) == [
        "ERR! Manifest refused : the root chain goes on past version 33: more than 32 new roots "
        "in one run; the next run goes on from there"], first.describe()
    assert kept_root(sandbox)["version"] == 33 and first.calls() == []
    second = run_veltoup(sandbox)
    assert refusals(second) == [] and second.calls() == REMOUNTS, second.describe()
    assert paths(second)[2:4] == ["/fw/root/34.json", "/fw/root/35.json"]


# --- what must work ------------------------------------------------------------------------

def test_device_three_rotations_behind_catches_up_and_installs(sandbox, trust, package):
    # Version 2: 2-of-3 root and release keys. Version 3: release key 2 is lost and replaced by
    # key 3, signed by the root keys alone. Version 4: nothing but the version.
    replaced = ([trust.release[0], trust.release[1], trust.release[3]], 2)
    roots = {2: trust.rotation(2), 3: trust.rotation(3, release=replaced),
             4: trust.rotation(4, release=replaced)}
    body = manifest(package)
    serve(sandbox, package, body, tf.signature_file(body, [trust.release[3], trust.release[0]]),
          roots)
    result = run_veltoup(sandbox)
    assert refusals(result) == [] and result.calls() == REMOUNTS, result.describe()
    assert paths(result) == ["/" + MANIFEST, f"/{MANIFEST}.sig", "/fw/root/2.json",
                             "/fw/root/3.json", "/fw/root/4.json", "/fw/root/5.json",
                             f"/pkg/{package.package.name}"]
    assert (sandbox.fsapp / TRUST / "root.json").read_bytes() == roots[4]
    assert (sandbox.fsapp / TRUST / "issued").read_text() == ISSUED + "\n"


def test_single_key_fleet_rotates_by_the_publishers_ceremony(sandbox, update_key, veltopack,
                                                              tmp_path):
    # With veltopack alone: version 1 stands for the build's key, version 2 brings 2-of-3 root
    # and release keys, required expiry and bound families; the build's key and two new root
    # keys sign it, two release keys the manifest.
    keys = tmp_path / "keys"
    public = keys / "built.pub"
    keys.mkdir()
    public.write_bytes(subprocess.run(["openssl", "pkey", "-in", str(update_key), "-pubout"],
                                      capture_output=True, check=True).stdout)
    pairs = {name: veltopack.keygen(keys, name)
             for name in ("root-a", "root-b", "root-c", "rel-a", "rel-b", "rel-c")}
    names = [pairs[name][1] for name in ("root-a", "root-b", "root-c")]
    releases = [pairs[name][1] for name in ("rel-a", "rel-b", "rel-c")]
    first, second = tmp_path / "1.json", tmp_path / "server" / "2.json"
    second.parent.mkdir()
    veltopack.run("root", "init", "--root-keys", public, "--root-threshold", "1",
                  "--release-keys", public, "--release-threshold", "1", "--expires", tf.FUTURE,
                  "--out", first)
    veltopack.run("root", "rotate", "--root", first, "--root-keys", ",".join(map(str, names)),
                  "--root-threshold", "2", "--release-keys", ",".join(map(str, releases)),
                  "--release-threshold", "2", "--require-expires", "30d", "--bind-family", "yes",
                  "--out", second)
    veltopack.run("root", "sign", "--key", update_key, "--previous", first, second)
    for name in ("root-a", "root-c"):
        veltopack.run("root", "sign", "--key", pairs[name][0], second)
    issued = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 60))
    expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 10 * 86400))
    made = veltopack.build(write_tree(tmp_path / "source", CONTENT), tmp_path / "out",
                           issued=issued, expires=expires, family="bcm")
    for name in ("rel-b", "rel-a"):
        veltopack.run("sign", "--form", "keyed", "--key", pairs[name][0], made.manifest)
    serve(sandbox, made, made.manifest.read_bytes(), made.signature.read_bytes(),
          {2: second.read_bytes()})
    result = run_veltoup(sandbox)
    assert refusals(result) == [] and result.calls() == REMOUNTS, result.describe()
    assert (sandbox.fsapp / TRUST / "root.json").read_bytes() == second.read_bytes()
    assert (sandbox.fsapp / TRUST / "issued").read_text() == issued + "\n"


def torn(roots):
    return roots[2][:len(roots[2]) // 2]


def signed_as_another_version(roots):
    # Parses, but its own root keys never signed what it says.
    return roots[2].replace(b'"version":2', b'"version":3', 1)


@pytest.mark.parametrize("kept", [pytest.param(torn, id="torn-root"),
                                  pytest.param(signed_as_another_version, id="unsigned-root")])
def test_damaged_state_falls_back_to_the_built_root(sandbox, trust, package, kept):
    roots = {2: trust.rotation(2), 3: trust.rotation(3)}
    keep(sandbox, root=kept(roots))
    body = manifest(package)
    serve(sandbox, package, body, tf.signature_file(body, trust.release[:2]), roots)
    result = run_veltoup(sandbox)
    assert refusals(result) == [] and result.calls() == REMOUNTS, result.describe()
    assert paths(result)[2:5] == ["/fw/root/2.json", "/fw/root/3.json", "/fw/root/4.json"]
    assert (sandbox.fsapp / TRUST / "root.json").read_bytes() == roots[3]


def test_trust_state_lives_where_the_settings_say(sandbox, trust, package):
    roots = {2: trust.rotation(2)}
    body = manifest(package)
    serve(sandbox, package, body, tf.signature_file(body, trust.release[:2]), roots)
    result = run_veltoup(sandbox, env={"TRUSTDIR": "/fsapp/state/trust"})
    assert refusals(result) == [] and result.calls() == REMOUNTS, result.describe()
    assert (sandbox.fsapp / "state/trust/root.json").read_bytes() == roots[2]
    assert not (sandbox.fsapp / TRUST).exists()
    # The settings report is the one a device without the key prints.
    assert "TRUSTDIR" not in result.stdout and "/fsapp/state/trust" not in result.stdout


def test_unreachable_root_does_not_hold_dakos_daemon_past_its_bound(sandbox, trust, package):
    # Every answer for root/2.json is 503 asking for ten minutes: the gate's 90 seconds end the
    # walk, the manifest is refused, and the daemon starts.
    body = manifest(package)
    busy = {"busy": {"count": 1000, "status": 503, "retry_after": "600"}}
    serve(sandbox, package, body, tf.signature_file(body, trust.release[:2]), {},
          per_file={"fw/root/2.json": busy}, gate=True)
    fx.install(sandbox, fv=FIRMWARE, hardware=BCM)
    fx.install_miner(sandbox, "exit 0")
    started = time.monotonic()
    result = sandbox.run("dako", stop_when=RESTART + "\n", timeout=150)
    elapsed = time.monotonic() - started
    assert result.stopped and len(fx.miner_runs(sandbox)) == 1, result.describe()
    assert refusals(result) == [
        f"ERR! Manifest refused : root version 2 could not be fetched: no answer for GET "
        f"{root_url(2)}"], result.describe()
    assert paths(result).count("/fw/root/2.json") == 1
    assert elapsed < 110, elapsed


def test_veltoup_and_dako_at_once_keep_a_whole_state(sandbox, trust, package):
    roots = {version: trust.rotation(version) for version in range(2, 6)}
    body = manifest(package, ver=FIRMWARE)  # nothing to install: both only check
    serve(sandbox, package, body, tf.signature_file(body, trust.release[:2]), roots, gate=True)
    fx.install(sandbox, fv=FIRMWARE, hardware=BCM)
    fx.install_miner(sandbox, "exit 0")
    results = sandbox.run_each(["veltoup", "dako"], stop_when=RESTART + "\n")
    for result in results.values():
        assert refusals(result) == [] and result.stderr == "", result.describe()
    assert (sandbox.fsapp / TRUST / "root.json").read_bytes() == roots[5]
    assert (sandbox.fsapp / TRUST / "issued").read_text() == ISSUED + "\n"
    assert sorted(p.name for p in (sandbox.fsapp / TRUST).iterdir()) == [
        "issued", "lock", "root.json"]
