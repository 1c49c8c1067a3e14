"""The device's disk image for the box: a bootable Debian armhf system with the package in it.

Two stages, each kept in the cache beside the package test's roots:

1. A root (debian_root.py) with what the board runs besides our package: systemd, udev, the
   armmp-lpae kernel and its initramfs, redis-server, sudo, openssh-server, e2fsprogs, and the
   package's dependencies. Keyed by suite and the package's Depends; built once per machine
   (mmdebstrap under qemu-user, the slow part).
2. The image: a copy of that root with our .deb installed by apt as an operator would, the
   device's files (settings, board, hosts, the box's CA and ssh key), and three ext4 file
   systems made with `mke2fs -d`: /boot, the root (mounted read-only by fstab) and /fsapp.
   Keyed by the root, the .deb's digest and this file's; a minute or two.

The release is the build's: Debian 12 for build-armhf (this machine's), Debian 13 for
build-armhf-trixie (its sysroot's). Run from the repository root as
`python3 -m tests.device.image --build-dir build-armhf`, it builds what is missing and prints
the image directory.
"""

from __future__ import annotations

import argparse
import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import time
from dataclasses import dataclass
from pathlib import Path

from tests.harness import cmake_cache
from tests.harness import debian_root
from tests.harness import device_files
from tests.harness import update_fixtures as fx
from tests.harness.local_ca import LocalCA

IMAGES = debian_root.CACHE.parent / "device-images"
# An image not used for this long is removed when another image of its suite is built or used.
IMAGE_UNUSED = 24 * 3600
# What the board runs besides our package and its dependencies.
BOX_PACKAGES = ("systemd-sysv", "udev", "linux-image-armmp-lpae", "initramfs-tools", "kmod",
                "e2fsprogs", "redis-server", "sudo", "openssh-server", "ca-certificates")
# The guest reaches every server of the test at this address of qemu's user network.
SERVICE_ADDRESS = "10.0.2.100"
GUEST_ADDRESS = "10.0.2.15"
# File system sizes in MiB: the root holds the system, /fsapp two copies of a large update.
SIZES = {"boot": 96, "root": 1024, "fsapp": 512}
LABELS = {"boot": "BOOT", "root": "ROOT", "fsapp": "FSAPP"}
SETTINGS = {"velto": {"DEBUG": "3"},
            "network": {"MQNET": "127.0.0.1:6379", "URL01": fx.BOARD_URLS[fx.BCM],
                        "URL02": fx.BOARD_URLS[fx.SUN8I]},
            "env": {"TURN": "1"}}
REDIS_DIR = "/fsapp/redis"
MINER_RUNS_FOREVER = "exec sleep infinity"


class ImageError(Exception):
    """The image could not be built; the message says why."""


def package_fields(deb: Path) -> dict[str, str]:
    fields = {}
    text = subprocess.run(["dpkg-deb", "-f", str(deb)], capture_output=True, text=True,
                          check=True).stdout
    for line in text.splitlines():
        if line[:1] not in (" ", ""):
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def depends(fields: dict[str, str]) -> tuple[str, ...]:
    """The package names of Depends, first alternative of each, without versions."""
    return tuple(entry.split("|")[0].split("(")[0].split(":")[0].strip()
                 for entry in fields["Depends"].split(","))


# The initramfs holds only what mounts the root on the virt machine. Debian's default (MODULES=
# most: some 3,500 modules, each copied by a shell function under qemu-user) takes hours here.
INITRAMFS_MODULES = ("virtio_mmio", "virtio_blk", "ext4")
INITRAMFS_HOOK = f"""#!/bin/sh
[ "$1" = prereqs ] && exit 0
. /usr/share/initramfs-tools/hook-functions
for module in {' '.join(INITRAMFS_MODULES)}; do force_load "$module"; done
"""
ESSENTIAL_HOOKS = (
    'mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/etc/initramfs-tools/hooks"',
    'echo MODULES=list > "$1/etc/initramfs-tools/conf.d/box.conf"',
    f"printf '%s' '{INITRAMFS_HOOK}' > \"$1/etc/initramfs-tools/hooks/box-modules\"",
    'chmod 755 "$1/etc/initramfs-tools/hooks/box-modules"',
)


def root_recipe(suite: str, arch: str, package_depends: tuple[str, ...]) -> debian_root.RootRecipe:
    return debian_root.RootRecipe(suite, arch, tuple(sorted(set(BOX_PACKAGES + package_depends))),
                                  ESSENTIAL_HOOKS)


@dataclass(frozen=True)
class Image:
    """A built image: its directory holds boot.img, root.img, fsapp.img, vmlinuz, initrd.img,
    the box's CA (ca/), its ssh key (id_ed25519) and image.json (what it was built from)."""

    directory: Path

    def disk(self, name: str) -> Path:
        return self.directory / f"{name}.img"

    @property
    def kernel(self) -> Path:
        return self.directory / "vmlinuz"

    @property
    def initrd(self) -> Path:
        return self.directory / "initrd.img"

    @property
    def ssh_key(self) -> Path:
        return self.directory / "id_ed25519"

    @property
    def ca(self) -> LocalCA:
        return LocalCA(self.directory / "ca")

    @property
    def info(self) -> dict:
        return json.loads((self.directory / "image.json").read_text())


def package_content(deb: Path) -> bytes:
    """The digest of what the package says of itself and installs, without the archive's own
    times: packing the same build again finds the same image."""
    h = hashlib.sha256(subprocess.run(["dpkg-deb", "-f", str(deb)], capture_output=True,
                                      check=True).stdout)
    data = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(deb)], stdout=subprocess.PIPE)
    with tarfile.open(fileobj=data.stdout, mode="r|") as tar:
        for member in tar:
            h.update(f"{member.name}\0{member.mode}\0{member.type!r}\0{member.linkname}\0"
                     f"{member.uid}\0{member.gid}\0".encode())
            if member.isfile():
                h.update(tar.extractfile(member).read())
    if data.wait() != 0:
        raise ImageError(f"dpkg-deb could not read {deb}")
    return h.digest()


def _digest(*parts: bytes) -> str:
    h = hashlib.sha256()
    for part in parts:
        h.update(hashlib.sha256(part).digest())
    return h.hexdigest()[:16]


def build_hosts(build_dir: Path) -> list[str]:
    """The host names the build's programs and the box's fixtures use."""
    cache = cmake_cache.values(build_dir)
    from urllib.parse import urlsplit
    hosts = [cache["VELTO_JOURNAL_HOST"], cache["VELTO_PROBE_HOST"],
             urlsplit(cache["VELTO_PROBE_URL"]).hostname, fx.PACKAGE_HOST,
             *(url.split("//")[1].split(":")[0] for url in fx.BOARD_URLS.values())]
    return sorted(set(hosts))


def build_suite(build_dir: Path) -> str:
    """The Debian release a build is for: its sysroot's (the Debian 13 build), else this
    machine's."""
    sysroot = cmake_cache.values(build_dir).get("VELTO_DEVICE_SYSROOT")
    return debian_root.host_codename(Path(sysroot) if sysroot else Path("/"))


def cached_image(deb: Path, build_dir: Path, suite: str | None = None,
                 log=print) -> tuple[Image, dict]:
    """The image for this .deb, built first when missing, from a root of `suite` (by default
    the release the build is for). Returns it and the seconds each stage took ({} when
    everything came from the cache)."""
    fields = package_fields(deb)
    arch = fields["Architecture"]
    suite = suite or build_suite(build_dir)
    recipe = root_recipe(suite, arch, depends(fields))
    timings = {}
    try:
        root, seconds = debian_root.cached_root(recipe)
    except debian_root.RootError as error:
        raise ImageError(str(error)) from None
    if seconds is not None:
        timings["root"] = seconds
        log(f"built the device root {root.name} in {seconds:.0f}s")
    hosts = build_hosts(build_dir)
    key = _digest(root.name.encode(), package_content(deb), Path(__file__).read_bytes(),
                  json.dumps(hosts).encode())
    IMAGES.mkdir(parents=True, exist_ok=True)
    final = IMAGES / f"{suite}-{arch}-{key}"
    with open(IMAGES / f".{suite}-{arch}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (final / "image.json").exists():
            started = time.monotonic()
            _build_image(root, deb, hosts, final, fields)
            timings["image"] = time.monotonic() - started
            log(f"built the device image {final.name} in {timings['image']:.0f}s")
        # Each use marks the image, and only images unused for a day go: two box runs of
        # different packages on one machine (two checkouts, CI beside a developer) each keep
        # theirs, while the cache still forgets the packages of past days.
        os.utime(final)
        for old in IMAGES.glob(f"{suite}-{arch}-*"):
            if old.is_dir() and old != final and time.time() - old.stat().st_mtime > IMAGE_UNUSED:
                shutil.rmtree(old, ignore_errors=True)
    return Image(final), timings


def _run(argv, **options) -> subprocess.CompletedProcess:
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, **options)
    if done.returncode != 0:
        raise ImageError(f"{' '.join(map(str, argv))} failed:\n{done.stdout}{done.stderr}")
    return done


def _in_root(root: Path, argv: list[str]) -> str:
    done = debian_root.in_root(root, argv)
    if done.returncode != 0:
        raise ImageError(f"{' '.join(argv)} in the image root failed:\n{done.stdout}{done.stderr}")
    return done.stdout


def _write(root: Path, path: str, text: str, mode: int = 0o644) -> None:
    target = root / path.lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(text)
    target.chmod(mode)


FSTAB = f"""# The device's partitions: the root stays read-only (veltoup makes it writable for an update),
# /fsapp is the writable application partition.
LABEL={LABELS['root']}  /        ext4   ro,errors=remount-ro  0 1
LABEL={LABELS['boot']}  /boot    ext4   ro                    0 2
LABEL={LABELS['fsapp']} /fsapp   ext4   rw                    0 2
tmpfs         /tmp          tmpfs  mode=1777,nosuid,nodev   0 0
tmpfs         /var/tmp      tmpfs  mode=1777,nosuid,nodev   0 0
tmpfs         /var/log      tmpfs  mode=0755,nosuid,nodev   0 0
tmpfs         /var/lib/sudo tmpfs  mode=0711                0 0
"""

NETWORK = f"""[Match]
Name=e*

[Network]
Address={GUEST_ADDRESS}/24
Gateway=10.0.2.2
"""

# The guest is a qemu virt machine; the programs must see the board they run on. This bind
# is what the device's own /proc/cpuinfo shows.
BOARD_UNIT = """[Unit]
Description=Box: the board's /proc/cpuinfo
DefaultDependencies=no
After=local-fs.target
Before=sysinit.target dako.service fenu.service wisk.service veltoup.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/mount --bind /etc/velto-box/cpuinfo /proc/cpuinfo

[Install]
WantedBy=sysinit.target
"""

# fenu and wisk see a board they do not know, as on the virt machine itself: on the Broadcom
# board the board set turns uploads off, and the box's cases follow records to the journal
# server. Their own /proc (ProtectProc=) shows the machine's cpuinfo under Debian 12's systemd
# (252), but Debian 13's (257) keeps the board's bind in it: so this file is bound over it.
MACHINE_CPUINFO = "/etc/velto-box/machine-cpuinfo"
FORWARDER_DROPIN = f"""[Service]
BindReadOnlyPaths={MACHINE_CPUINFO}:/proc/cpuinfo
"""

REDIS_DROPIN = f"""[Unit]
RequiresMountsFor=/fsapp

[Service]
ReadWritePaths=-{REDIS_DIR}
"""

JOURNALD = """[Journal]
Storage=volatile
RuntimeMaxUse=32M
"""


def _build_image(cached_root: Path, deb: Path, hosts: list[str], final: Path,
                 fields: dict[str, str]) -> None:
    partial = final.with_name(final.name + ".partial")
    shutil.rmtree(partial, ignore_errors=True)
    partial.mkdir(parents=True)
    try:
        root = debian_root.copy_root(cached_root, partial / "tree")
        shutil.copy(deb, root / "tmp" / deb.name)
        _in_root(root, ["apt-get", "install", "--yes", "--no-install-recommends",
                        "-o", "Dpkg::Use-Pty=0", f"/tmp/{deb.name}"])
        (root / "tmp" / deb.name).unlink()
        kernel = _configure(root, hosts, partial)
        _make_file_systems(root, partial)
        (partial / "image.json").write_text(json.dumps({
            "root": cached_root.name, "package": deb.name, "version": fields["Version"],
            "hosts": hosts, "kernel": kernel}))
        shutil.rmtree(root)
        partial.rename(final)
    except BaseException:
        shutil.rmtree(partial, ignore_errors=True)
        raise


def _configure(root: Path, hosts: list[str], out: Path) -> str:
    """Makes the tree the device's; returns the kernel's version."""
    _write(root, "/etc/fstab", FSTAB)
    _write(root, "/etc/hostname", "velto-box\n")
    _write(root, "/etc/hosts", "127.0.0.1\tlocalhost velto-box\n::1\tlocalhost\n"
           + "".join(f"{SERVICE_ADDRESS}\t{host}\n" for host in hosts))
    # No name server: every name the programs use is in /etc/hosts.
    _write(root, "/etc/resolv.conf", "")
    _write(root, "/etc/machine-id", hashlib.md5(out.name.encode()).hexdigest() + "\n")
    _write(root, "/etc/systemd/network/10-box.network", NETWORK)
    _write(root, "/etc/systemd/journald.conf.d/box.conf", JOURNALD)
    _write(root, "/etc/velto-box/cpuinfo", device_files.cpuinfo(hardware=fx.BCM))
    _write(root, "/etc/systemd/system/velto-box-board.service", BOARD_UNIT)
    _write(root, MACHINE_CPUINFO, device_files.cpuinfo(hardware="Generic DT based system",
                                                       serial_line="Serial\t\t: 0000000000000000"))
    for unit in ("fenu.service", "wisk.service"):
        _write(root, f"/etc/systemd/system/{unit}.d/box.conf", FORWARDER_DROPIN)
    _write(root, "/etc/systemd/system/redis-server.service.d/box.conf", REDIS_DROPIN)
    for unit in ("systemd-networkd.service", "systemd-networkd-wait-online.service",
                 "velto-box-board.service"):
        _in_root(root, ["systemctl", "enable", unit])
    # Redis keeps its data on the writable partition, every write in its append-only file
    # before it answers.
    conf = root / "etc/redis/redis.conf"
    text = conf.read_text()
    for key, value in (("dir", REDIS_DIR), ("appendonly", "yes"), ("appendfsync", "always"),
                       ("logfile", '""'), ("save", '""')):
        lines = [line for line in text.splitlines() if not line.startswith(f"{key} ")]
        text = "\n".join(lines) + f"\n{key} {value}\n"
    conf.write_text(text)
    # The box's CA, trusted by the guest; its servers' certificates are issued per session.
    ca = LocalCA(out / "ca")
    shutil.copy(ca.cert, root / "usr/local/share/ca-certificates/velto-box-ca.crt")
    _in_root(root, ["update-ca-certificates"])
    # The test logs in as root with a key made for this image.
    _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "velto-box",
          "-f", out / "id_ed25519"])
    ssh = root / "root/.ssh"
    ssh.mkdir(mode=0o700, exist_ok=True)
    shutil.copy(out / "id_ed25519.pub", ssh / "authorized_keys")
    _write(root, "/etc/ssh/sshd_config.d/box.conf",
           "PasswordAuthentication no\nUseDNS no\nPermitRootLogin prohibit-password\n")
    # The device's application partition: the settings, queue id and boot id.
    fsapp = root / "fsapp"
    settings = device_files.changed(SETTINGS)
    _write(root, device_files.SETTINGS_PATH, device_files.render_ini(settings))
    _write(root, device_files.QUEUE_ID_PATH, "1\n")
    _write(root, device_files.BOOT_ID_PATH, device_files.BOOT_ID + "\n")
    (fsapp / fx.INSTALL_DIR.removeprefix("/fsapp/")).mkdir(parents=True, exist_ok=True)
    # The stub daemon dako keeps running (it records each start in /fsapp/ctrl/miner.runs).
    fx.install_miner(_TreeWriter(root), MINER_RUNS_FOREVER)
    redis_dir = root / REDIS_DIR.lstrip("/")
    redis_dir.mkdir(parents=True, exist_ok=True)
    owner = _in_root(root, ["stat", "-c", "%u:%g", "/var/lib/redis"]).strip()
    uid, gid = map(int, owner.split(":"))
    os.chown(redis_dir, uid, gid)
    redis_dir.chmod(0o750)
    # The kernel and initrd are taken out for qemu's -kernel and -initrd.
    kernels = sorted((root / "boot").glob("vmlinuz-*"))
    if not kernels:
        raise ImageError("the root holds no kernel in /boot")
    version = kernels[-1].name.removeprefix("vmlinuz-")
    shutil.copy(kernels[-1], out / "vmlinuz")
    initrd = root / "boot" / f"initrd.img-{version}"
    if not initrd.exists():
        raise ImageError(f"the root holds no initrd for {version}")
    shutil.copy(initrd, out / "initrd.img")
    return version


class _TreeWriter:
    """Writes device paths into the image tree, as the sandbox's `write` does into its own."""

    def __init__(self, root: Path):
        self.root = root

    def write(self, device_path: str, data: str | bytes, mode: int | None = None) -> None:
        target = self.root / device_path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data.encode() if isinstance(data, str) else data)
        if mode is not None:
            target.chmod(mode)


def _make_file_systems(root: Path, out: Path) -> None:
    """boot.img, fsapp.img and root.img from the tree; /boot and /fsapp stay as empty mount
    points in the root."""
    for name, path in (("boot", "boot"), ("fsapp", "fsapp")):
        source = out / f"{name}-tree"
        (root / path).rename(source)
        (root / path).mkdir()
        _mke2fs(source, out / f"{name}.img", name)
        shutil.rmtree(source)
    _mke2fs(root, out / "root.img", "root")


def _mke2fs(source: Path, image: Path, name: str) -> None:
    image.unlink(missing_ok=True)
    _run(["mke2fs", "-q", "-t", "ext4", "-L", LABELS[name], "-d", source, image,
          f"{SIZES[name]}M"], timeout=600)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--deb", type=Path, help="default: the build directory's package/*.deb")
    args = parser.parse_args(argv[1:])
    deb = args.deb or next(iter(sorted((args.build_dir / "package").glob("*.deb"))), None)
    if deb is None:
        print(f"no package in {args.build_dir}/package (./dev package --arch armhf)",
              file=sys.stderr)
        return 1
    try:
        image, _ = cached_image(deb.resolve(), args.build_dir.resolve(),
                                log=lambda text: print(text, file=sys.stderr))
    except ImageError as error:
        print(error, file=sys.stderr)
        return 1
    print(image.directory)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
