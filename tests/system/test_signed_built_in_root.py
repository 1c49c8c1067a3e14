"""A build that embeds a root document (VELTO_UPDATE_ROOT) starts its trust there: version 1
with the root keys root-a, root-b, root-c (2 of 3) and one release key, made for the test build
(see RootedBuild in conftest.py). Its veltoup takes what that root's release key signs, refuses
what any other key signs, and walks the chain from it: version 2 needs 2 of its 3 root keys.
"""

from __future__ import annotations

import shutil
from dataclasses import dataclass
from pathlib import Path

import pytest

from tests.harness import trust_fixtures as tf
from tests.harness.publisher import Release
from tests.harness.trust_runs import (MANIFEST, REMOUNTS, TRUST, build_release, manifest, paths,
                                      refusals, root_url, run_veltoup, serve)


@dataclass(frozen=True)
class Keys:
    """The built root's keys, the single-key build's update key, and version 2's release key."""

    root: list[tf.Key]
    release: tf.Key
    update: tf.Key
    next_release: tf.Key

    def rotation(self, signers: list[tf.Key]) -> bytes:
        """Version 2: the same root keys, 2 of 3, and next_release in place of release."""
        signed = tf.root_signed(2, {"root": (self.root, 2), "release": ([self.next_release], 1)})
        return tf.root_document(signed, signers)


@pytest.fixture
def keys(rooted_build, update_key, tmp_path) -> Keys:
    # Copies, so that signing (which writes beside the key) leaves the build's directory alone.
    copies = tmp_path / "keys"
    copies.mkdir()

    def copy(private: Path) -> tf.Key:
        return tf.key_of(Path(shutil.copy(private, copies)))

    return Keys(root=[copy(rooted_build.keys / f"{name}.key")
                      for name in ("root-a", "root-b", "root-c")],
                release=copy(rooted_build.keys / "release.key"), update=copy(update_key),
                next_release=tf.new_key(copies, "next-release"))


@pytest.fixture
def rooted(sandbox, rooted_build):
    """The sandbox running the rooted build's veltoup."""
    sandbox.bin_dir = rooted_build.bin_dir
    return sandbox


@pytest.fixture
def package(tmp_path, veltopack) -> Release:
    return build_release(veltopack, tmp_path / "release")


def test_release_key_of_the_built_root_installs(rooted, keys, package, veltopack):
    # Signed by veltopack as a publisher would, in the raw form of a single key.
    body = manifest(package)
    package.manifest.write_bytes(body)
    signature = veltopack.sign(package.manifest, keys.release.private).read_bytes()
    serve(rooted, package, body, signature, {})
    result = run_veltoup(rooted)
    assert refusals(result) == [] and result.calls() == REMOUNTS, result.describe()
    assert paths(result) == ["/" + MANIFEST, f"/{MANIFEST}.sig", "/fw/root/2.json",
                             f"/pkg/{package.package.name}"]


def by_the_update_key(keys, body):
    # What the single-key build's publisher signs: a key the built root never named.
    return (tf.signature_file(body, [keys.update]), {},
            "signed by 0 of the 1 keys needed of role release of root version 1; not counted: "
            f"{keys.update.keyid} (not in the role)")


def by_the_root_keys(keys, body):
    return (tf.signature_file(body, keys.root), {},
            "signed by 0 of the 1 keys needed of role release of root version 1; not counted: "
            + ", ".join(f"{k.keyid} (not in the role)" for k in keys.root))


def by_the_release_key_version_2_left_out(keys, body):
    return (tf.signature_file(body, [keys.release]), {2: keys.rotation(keys.root[:2])},
            "signed by 0 of the 1 keys needed of role release of root version 2; not counted: "
            f"{keys.release.keyid} (not in the role)")


def rotation_by_one_root_key(keys, body):
    # One of the built root's 2-of-3: version 2 is refused, and its release key with it.
    return (tf.signature_file(body, [keys.next_release]), {2: keys.rotation(keys.root[:1])},
            "root version 2 refused: signed by 1 of the 2 keys needed of the root role of "
            f"version 1; counted: {keys.root[0].keyid} (GET {root_url(2)})")


@pytest.mark.parametrize("refused", [
    pytest.param(by_the_update_key, id="key-outside-the-root"),
    pytest.param(by_the_root_keys, id="root-keys-are-no-release-keys"),
    pytest.param(by_the_release_key_version_2_left_out, id="release-key-revoked-by-version-2"),
    pytest.param(rotation_by_one_root_key, id="rotation-by-one-of-2-root-keys"),
])
def test_manifest_is_refused(rooted, keys, package, refused):
    body = manifest(package)
    signature, roots, reason = refused(keys, body)
    serve(rooted, package, body, signature, roots)
    result = run_veltoup(rooted)
    assert refusals(result) == [f"ERR! Manifest refused : {reason}"], result.describe()
    assert result.calls() == [] and f"/pkg/{package.package.name}" not in paths(result)


def test_rotation_by_two_built_root_keys_brings_its_release_key(rooted, keys, package):
    # root-a and root-c: any two of the three the build embeds.
    roots = {2: keys.rotation([keys.root[0], keys.root[2]])}
    body = manifest(package)
    serve(rooted, package, body, tf.signature_file(body, [keys.next_release]), roots)
    result = run_veltoup(rooted)
    assert refusals(result) == [] and result.calls() == REMOUNTS, result.describe()
    assert paths(result)[2:4] == ["/fw/root/2.json", "/fw/root/3.json"]
    assert (rooted.fsapp / TRUST / "root.json").read_bytes() == roots[2]
