"""The states a power cut can leave the box's disks in, built from their write logs and checked.

`Recording` keeps, for each recorded disk, a copy of the disk as it was before the boot that
recorded it and the log of that boot (write_log.py); `mark()` reads where each log stands, so
that a case's window is the entries between two marks. `check()` builds every state of a
window (write_log.crash_states), replays its journal, checks it with `e2fsck -fn` (judged by
the exit code) and reads its files, several states at a time; a judge given by the case says
what is wrong with each.

A state's Redis append-only file is loaded by this machine's Redis, or by the guest's own
(`redis-check-aof` and `redis-server` of the device image's root, run under qemu-user) when the
guest's Redis writes files this machine's cannot read.

Each state's files are read by this file run as a script (`probe`), in a mount namespace of
its own (unshare -m), where the state is loop-mounted read-only without journal replay (done
before, on the image): nothing of it is seen outside, and the mount ends with the process.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from tests.device import write_log as wl

# The repository's root: the probe runs as `python3 -m tests.device.crash_states` from there.
REPO = Path(__file__).resolve().parents[2]

STATE_TIMEOUT = 120.0


@dataclass
class Disk:
    name: str
    base: Path  # the disk before the recorded boot
    log: Path
    entries: list = field(default_factory=list)


@dataclass
class Probe:
    """What one state holds: its check's outcome and its files (path -> (kind, detail)), where
    kind is "f" (detail: size and SHA-256), "l" (the link's target) or "d"."""

    fsck: int
    fsck_output: str
    files: dict
    redis: dict | None = None


class Recording:
    """The disks `names` of `machine`, recorded from its next boot on."""

    def __init__(self, machine, names, directory: Path):
        directory.mkdir(parents=True, exist_ok=True)
        self.directory = directory
        self.disks = {}
        for name in names:
            base = directory / f"{name}.base.img"
            subprocess.run(["cp", "--sparse=always", str(machine.disk(name)), str(base)],
                           check=True)
            self.disks[name] = Disk(name, base, directory / f"{name}.log")
        machine.write_logs = {name: disk.log for name, disk in self.disks.items()}
        self.machine = machine

    def mark(self) -> dict[str, int]:
        """Each log's entry count now."""
        return {name: wl.entry_count(disk.log) for name, disk in self.disks.items()}

    def read(self) -> None:
        for disk in self.disks.values():
            disk.entries = wl.read_entries(disk.log)

    def replays_to_the_disk(self, name: str) -> bool:
        """Whether the base disk with every logged write is, byte for byte, the disk qemu left."""
        disk = self.disks[name]
        rebuilt = self.directory / f"{name}.rebuilt.img"
        try:
            subprocess.run(["cp", "--sparse=always", str(disk.base), str(rebuilt)], check=True)
            wl.apply(rebuilt, disk.log, disk.entries)
            return subprocess.run(["cmp", "-s", str(rebuilt), str(self.machine.disk(name))]
                                  ).returncode == 0
        finally:
            rebuilt.unlink(missing_ok=True)

    def window_base(self, name: str, start: int) -> Path:
        """The disk with every entry before `start` (made once per window)."""
        disk = self.disks[name]
        path = self.directory / f"{name}.at{start}.img"
        if not path.exists():
            partial = path.with_suffix(".partial")
            subprocess.run(["cp", "--sparse=always", str(disk.base), str(partial)], check=True)
            wl.apply(partial, disk.log, disk.entries[:start])
            partial.rename(path)
        return path

    def drop_window_bases(self) -> None:
        for path in self.directory.glob("*.at*.img"):
            path.unlink()


def workers() -> int:
    """States checked at a time: one per processor this process may use, at most 8 (the
    machine is off while they are checked)."""
    return max(1, min(8, len(os.sched_getaffinity(0))))


def scratch_root(image: Path) -> Path | None:
    """Where the states are built: in memory (/dev/shm) when a copy of the image for each
    worker fits there twice over, since a copy on disk costs its writeback; else beside it."""
    shm = Path("/dev/shm")
    need = 2 * workers() * image.stat().st_blocks * 512
    if shm.is_dir() and os.access(shm, os.W_OK) and shutil.disk_usage(shm).free > need:
        return shm
    return image.parent


def files_written(recording: Recording, name: str, start: int, end: int,
                  before: dict) -> list[str]:
    """The regular files of the window's base (`before`: its probe) whose data blocks an
    entry of the window [start, end) writes. When there are none, no state of the window can
    hold other bytes in a file than its base (ext4 journals metadata only, so a replay writes
    no file's data either), and a file's size and times tell whether it changed."""
    disk = recording.disks[name]
    base = recording.window_base(name, start)
    header = subprocess.run(["dumpe2fs", "-h", str(base)], capture_output=True, text=True,
                            check=True).stdout
    block = int(next(line.split(":")[1] for line in header.splitlines()
                     if line.startswith("Block size:")))
    blocks = sorted({b for entry in disk.entries[start:end] if entry.length
                     for b in range(entry.sector * wl.DISK_SECTOR // block,
                                    (entry.sector * wl.DISK_SECTOR + entry.length - 1) // block
                                    + 1)})
    inodes = set()
    for first in range(0, len(blocks), 500):
        chunk = " ".join(map(str, blocks[first:first + 500]))
        out = subprocess.run(["debugfs", "-R", f"icheck {chunk}", str(base)],
                             capture_output=True, text=True, check=True).stdout
        inodes.update(fields[1] for fields in (line.split() for line in out.splitlines()[1:])
                      if len(fields) == 2 and fields[1].isdigit())
    if not inodes:
        return []
    out = subprocess.run(["debugfs", "-R", "ncheck " + " ".join(sorted(inodes)), str(base)],
                         capture_output=True, text=True, check=True).stdout
    paths = [line.split("\t", 1)[1] for line in out.splitlines()[1:] if "\t" in line]
    return sorted(p for p in paths if before.get(p, ("",))[0] == "f")


def check(recording: Recording, name: str, start: int, states: list,
          judge: Callable[[wl.CrashState, Probe], list[str]], redis: str | None = None,
          digests: bool = True, redis_root: Path | None = None
          ) -> tuple[list[tuple[wl.CrashState, list[str]]], float]:
    """Builds and probes each state of disk `name` whose window begins at entry `start`, and
    returns every state with the judge's findings (empty when it holds) and the seconds taken.
    `redis`: the directory (in the file system) of an append-only file to load as well, by
    the Redis of `redis_root` (a root file system image) when given, else by this machine's;
    `digests`: whether files are read whole (else known by size and times)."""
    disk = recording.disks[name]
    window = recording.window_base(name, start)
    scratch = Path(tempfile.mkdtemp(prefix=f"{name}-states-", dir=scratch_root(window)))
    started = time.monotonic()

    def one(numbered) -> tuple[wl.CrashState, list[str]]:
        number, state = numbered
        image = scratch / f"{number}.img"
        try:
            subprocess.run(["cp", "--sparse=always", str(window), str(image)], check=True)
            wl.apply(image, disk.log, state.writes(disk.entries, start))
            probe = probe_state(image, scratch / f"{number}.d", redis, digests, redis_root)
            return state, judge(state, probe)
        except Exception as error:  # a state that cannot be read is a finding, not a crash
            return state, [f"could not check: {error}"]
        finally:
            image.unlink(missing_ok=True)
            shutil.rmtree(scratch / f"{number}.d", ignore_errors=True)

    try:
        with ThreadPoolExecutor(max_workers=workers()) as pool:
            results = list(pool.map(one, enumerate(states)))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return results, time.monotonic() - started


def probe_state(image: Path, directory: Path, redis: str | None, digests: bool = True,
                redis_root: Path | None = None) -> Probe:
    """Replays the state's journal, checks it, and reads its files in a mount namespace."""
    replay = subprocess.run(["e2fsck", "-E", "journal_only", "-y", str(image)],
                            capture_output=True, text=True, timeout=STATE_TIMEOUT)
    fsck = subprocess.run(["e2fsck", "-fn", str(image)], capture_output=True, text=True,
                          timeout=STATE_TIMEOUT)
    output = replay.stdout + replay.stderr + fsck.stdout + fsck.stderr
    directory.mkdir(parents=True, exist_ok=True)
    argv = ["unshare", "--mount", "--propagation", "private", "--", sys.executable, "-B", "-m",
            "tests.device.crash_states", "probe", str(image.resolve()), str(directory.resolve())]
    if redis:
        argv += ["--redis", redis]
    if redis_root is not None:
        argv += ["--redis-root", str(Path(redis_root).resolve())]
    if not digests:
        argv.append("--no-digests")
    done = subprocess.run(argv, capture_output=True, text=True, timeout=STATE_TIMEOUT, cwd=REPO)
    if done.returncode != 0:
        raise RuntimeError(f"probe: status {done.returncode}: {done.stderr.strip()[-400:]}")
    found = json.loads(done.stdout)
    return Probe(fsck.returncode, output, found["files"], found.get("redis"))


# --- run as a script, inside the state's own mount namespace ---------------------------

def walk(root: Path, digests: bool) -> dict:
    files = {}
    for path, dirs, names in os.walk(root):
        dirs.sort()
        for name in dirs + sorted(names):
            full = Path(path) / name
            relative = "/" + str(full.relative_to(root))
            stat = full.lstat()
            mode = f"{stat.st_mode & 0o7777:o} {stat.st_uid}:{stat.st_gid}"
            if full.is_symlink():
                files[relative] = ("l", os.readlink(full))
            elif full.is_dir():
                files[relative] = ("d", mode)
            elif full.is_file():
                digest = "-"
                if digests:
                    with open(full, "rb") as f:
                        digest = hashlib.file_digest(f, "sha256").hexdigest()
                files[relative] = ("f", f"{mode} {stat.st_size} {stat.st_mtime_ns} "
                                        f"{stat.st_ctime_ns} {digest}")
            else:
                files[relative] = ("o", mode)
    return files


# The guest's programs run chrooted into its root, which holds no /proc, /dev or /sys of
# its own: this machine's are bound there, in the probe's mount namespace only.
GUEST_MOUNTS = ("proc", "dev", "sys")
GUEST_PATH = "PATH=/usr/sbin:/usr/bin:/sbin:/bin"


def guest_redis(root_image: Path, directory: Path, data: Path) -> tuple[list[str], Path]:
    """Mounts the root file system image read-only at directory/guest with `data` bound at its
    /mnt, and returns the command prefix that runs a program of that root there (armhf
    programs run under qemu-user through binfmt_misc) and the path `data` has inside."""
    root = directory / "guest"
    root.mkdir()
    subprocess.run(["mount", "-o", "ro,noload,loop", str(root_image), str(root)], check=True,
                   capture_output=True, timeout=60)
    for name in GUEST_MOUNTS:
        subprocess.run(["mount", "--rbind", f"/{name}", str(root / name)], check=True,
                       capture_output=True, timeout=60)
    subprocess.run(["mount", "--bind", str(data), str(root / "mnt")], check=True,
                   capture_output=True, timeout=60)
    return ["chroot", str(root), "/usr/bin/env", "-i", GUEST_PATH], Path("/mnt")


def redis_lists(aof_dir: Path, directory: Path, root_image: Path | None = None) -> dict:
    """Loads the append-only file with a Redis of this machine, or of the root file system
    image `root_image`, as the device's would at boot (aof-load-truncated: a last command cut
    short is dropped), and reads every list (with this machine's redis-cli, over the socket)."""
    copy = directory / "redis"
    shutil.copytree(aof_dir, copy / aof_dir.name)
    # `run` and `inside`: how a Redis program is started, and where it finds the copy.
    run, inside = ([], copy) if root_image is None else guest_redis(root_image, directory, copy)
    manifest = next((copy / aof_dir.name).glob("*.manifest"))
    check_done = subprocess.run(
        run + ["redis-check-aof", str(inside / aof_dir.name / manifest.name)],
        capture_output=True, text=True, timeout=60)
    socket, log = copy / "redis.sock", copy / "redis.log"
    server = subprocess.Popen(
        run + ["redis-server", "--port", "0", "--unixsocket", str(inside / socket.name),
               "--dir", str(inside), "--appendonly", "yes", "--appenddirname", aof_dir.name,
               "--aof-load-truncated", "yes", "--save", "", "--logfile", str(inside / log.name)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        lists = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and server.poll() is None:
            keys = subprocess.run(["redis-cli", "-s", str(socket), "--raw", "KEYS", "*"],
                                  capture_output=True, text=True, timeout=10)
            if keys.returncode == 0 and "LOADING" not in keys.stdout + keys.stderr \
                    and "ERR" not in keys.stdout[:4] and socket.exists():
                lists = {}
                for key in filter(None, keys.stdout.splitlines()):
                    items = subprocess.run(["redis-cli", "-s", str(socket), "--raw", "LRANGE",
                                            key, "0", "-1"], capture_output=True, text=True,
                                           timeout=10).stdout
                    lists[key] = items.splitlines()
                break
            time.sleep(0.05)
        log_text = log.read_text(errors="replace")[-800:] if log.exists() else ""
        return {"check": check_done.returncode, "check_output": check_done.stdout[-400:],
                "loaded": lists is not None, "lists": lists or {}, "log": log_text}
    finally:
        if server.poll() is None:
            server.terminate()
            server.wait(timeout=10)


def probe_main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("image", type=Path)
    parser.add_argument("directory", type=Path)
    parser.add_argument("--redis")
    parser.add_argument("--redis-root", type=Path)
    parser.add_argument("--no-digests", dest="digests", action="store_false")
    args = parser.parse_args(argv)
    mount = args.directory / "mnt"
    mount.mkdir()
    subprocess.run(["mount", "-o", "ro,noload,loop", str(args.image), str(mount)], check=True,
                   capture_output=True, timeout=60)
    try:
        found = {"files": walk(mount, args.digests)}
        if args.redis:
            found["redis"] = redis_lists(mount / args.redis.lstrip("/"), args.directory,
                                         args.redis_root)
    finally:
        subprocess.run(["umount", str(mount)], check=False, timeout=60)
    json.dump(found, sys.stdout)
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["probe"]:
        sys.exit(probe_main(sys.argv[2:]))
    sys.exit(f"usage: {sys.argv[0]} probe IMAGE DIRECTORY [--redis DIR]")
