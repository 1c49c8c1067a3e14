"""Power cuts with a disk that loses what it had not flushed.

A killed qemu keeps every write it had received: a disk without a volatile cache. The
device's SD card has one. Here the box boots with its three disks behind qemu's blklogwrites,
which records every write and flush of the guest; an update through veltoup.service and the
forwarder's Redis under load are recorded, and every state a power cut could leave the disks
in (write_log.py: every flush point, and subsets of the writes between two flushes) is
rebuilt and checked (crash_states.py): journal replay, `e2fsck -fn`, and what the programs
promise of their files.

The check is shown to have teeth: the same update with libeatmydata preloaded into the unit
(every fsync, syncfs and sync a no-op) must break the promises, with and without an older
marker already there. ext4's auto_da_alloc writes a file's data before a rename over an
existing file commits, which hides a missing flush before that rename: so the update over an
older marker is recorded again with /fsapp mounted noauto_da_alloc, where it must hold, and
must break with only the marker's own flush taken away (unflushed.c preloaded).

A signed build's update also replaces its trust state (the newest root document and signing
time it accepted, under /fsapp/ctrl/trust): recorded with the signed build's veltoup (a unit
drop-in starts it in the package's place) over a kept root that the update server's next
root replaces; every state holds the kept root or the new one, whole, never none (the build's
own, older than the one acknowledged).

Runs after test_device.py, on the same machine (its disks as those cases left them).
"""

from __future__ import annotations

import hashlib
import json
import random
import re
import shutil
import subprocess
import tempfile
import threading
import time
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

import pytest

from tests.device import write_log as wl
from tests.device.box import (EXTRACT_DIR, FENU_QUEUE, JOURNAL_DELAY, MARKER, RELEASE, UPDATE_TIMEOUT, WORKDIR,
                              push_command, record)
from tests.device.crash_states import Recording, check, files_written, probe_state
from tests.harness import debian_root
from tests.harness import trust_fixtures as tf

RECORDED = ("boot", "root", "fsapp")
EATMYDATA = Path("/usr/lib/arm-linux-gnueabihf/libeatmydata.so.1")
# Not under /run: the guest mounts it noexec, and a preloaded library is mapped executable.
GUEST_EATMYDATA = "/var/tmp/velto-box/libeatmydata.so"
UNFLUSHED_SOURCE = Path(__file__).with_name("unflushed.c")
GUEST_UNFLUSHED = "/var/tmp/velto-box/unflushed.so"
DROPIN = "/run/systemd/system/veltoup.service.d/box-flushes.conf"
OLD_MARKER = b'{"data":"2026-12-01","ver":"1.4.0","update":"no"}'
# The signed build's veltoup in the guest, and its trust state (the settings' default TRUSTDIR).
GUEST_SIGNED_VELTOUP = "/var/tmp/velto-box/veltoup-signed"
TRUST_DIR = "/fsapp/ctrl/trust"
TRUST_ROOT, TRUST_ISSUED = f"{TRUST_DIR}/root.json", f"{TRUST_DIR}/issued"
KEPT_ISSUED = "2026-11-01T00:00:00Z"  # the signing time the device accepted before the run
ISSUED = "2026-12-15T00:00:00Z"  # the signed manifest's
# Paths as the probe sees them: from the root of the /fsapp file system.
REDIS_AOF_DIR = "/redis/appendonlydir"
ON_FSAPP = {name: path.removeprefix("/fsapp") for name, path in
            (("marker", MARKER), ("workdir", WORKDIR), ("extract", EXTRACT_DIR),
             ("trust", TRUST_DIR), ("root", TRUST_ROOT), ("issued", TRUST_ISSUED))}


@dataclass(frozen=True)
class UpdateRun:
    """A recorded update. `flushes`: "all" the program makes, "none" (libeatmydata preloaded:
    every fsync, syncfs and sync a no-op), "all but the marker's" or "all but the root's"
    (unflushed.c preloaded: that file's fsync before its rename a no-op); `older`: an older
    marker is there for the new one to replace; `noauto_da_alloc`: /fsapp mounted so, for the
    run only; `signed`: the signed build's veltoup, over a kept trust state it replaces;
    `sampled`: recorded in CI's sample too (--crash-runs sample), not only in the whole one."""

    name: str
    flushes: str = "all"
    older: bool = False
    noauto_da_alloc: bool = False
    signed: bool = False
    sampled: bool = True

    @property
    def environment(self) -> dict[str, str]:
        """What the unit's drop-in adds to its environment."""
        unflushed = {"all but the marker's": MARKER, "all but the root's": TRUST_ROOT}
        if self.flushes == "none":
            return {"LD_PRELOAD": GUEST_EATMYDATA}
        if self.flushes in unflushed:
            return {"LD_PRELOAD": GUEST_UNFLUSHED, "BOX_UNFLUSHED": f"{unflushed[self.flushes]}.tmp"}
        return {}

    def dropin(self) -> str:
        """The unit's drop-in for the run ("" when it needs none)."""
        lines = [f"Environment={key}={value}" for key, value in self.environment.items()]
        if self.signed:
            lines += ["ExecStart=", f"ExecStart={GUEST_SIGNED_VELTOUP}"]
        return "[Service]\n" + "".join(line + "\n" for line in lines) if lines else ""


UPDATE_RUNS = (UpdateRun("update"), UpdateRun("update over an older marker", older=True),
               UpdateRun("update under eatmydata", "none"),
               UpdateRun("update under eatmydata over an older marker", "none", older=True),
               # The signed update over a kept root replaces an older marker too: in CI's
               # sample it stands for the unsigned one under noauto_da_alloc, and the runs
               # that show the mode finds a missing flush are left to the whole sample.
               UpdateRun("update over an older marker, noauto_da_alloc", older=True,
                         noauto_da_alloc=True, sampled=False),
               UpdateRun("update over an older marker without its flush, noauto_da_alloc",
                         "all but the marker's", older=True, noauto_da_alloc=True,
                         sampled=False),
               UpdateRun("signed update over a kept root", older=True, signed=True),
               UpdateRun("signed update over a kept root, noauto_da_alloc", older=True,
                         noauto_da_alloc=True, signed=True),
               UpdateRun("signed update over a kept root without its flush, noauto_da_alloc",
                         "all but the root's", older=True, noauto_da_alloc=True, signed=True,
                         sampled=False))
RECORDED_RUNS: dict[str, dict] = {}


_SEED: list[int] = []


def seed(config) -> int:
    """The sample's seed: --crash-seed, else the time; printed once."""
    if not _SEED:
        _SEED.append(config.getoption("crash_seed") or int(time.time()))
        print(f"[box] crash-state sample seed {_SEED[0]} (--crash-seed to repeat it)", flush=True)
    return _SEED[0]


class Sampler:
    """Reads, every few milliseconds, the fsapp log's entry count and the journal server's
    request count, with the time: what lets a host-side event be placed among the log's
    entries (an event seen at t happened before every entry logged after t)."""

    def __init__(self, recording: Recording, requests: Path):
        self.recording, self.requests = recording, requests
        self.samples: list[tuple[float, int, int]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            now = time.monotonic()
            count = wl.entry_count(self.recording.disks["fsapp"].log)
            answered = self.requests.read_bytes().count(b"\n") if self.requests.exists() else 0
            self.samples.append((now, count, answered))
            self._stop.wait(0.005)

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(timeout=10)

    def entries_after(self, when: float) -> int:
        """The entry count of the first sample taken at or after `when`."""
        return next((n for t, n, _ in self.samples if t >= when), self.samples[-1][1])

    def last_time_below(self, count: int) -> float:
        """The last time the log held fewer than `count` entries."""
        times = [t for t, n, _ in self.samples if n < count]
        return times[-1] if times else self.samples[0][0]

    def first_time_above(self, count: int) -> float:
        """The first time the log held more than `count` entries."""
        return next((t for t, n, _ in self.samples if n > count), self.samples[-1][0] + 1)

    def received_at(self, number: int) -> float:
        """When the journal server's request count first reached `number`."""
        return next((t for t, _, r in self.samples if r >= number), float("inf"))


@pytest.fixture(scope="module")
def recording(box, report):
    """The machine booted again with its disks' writes recorded, ext4's background zeroing of
    the inode tables done before any case's window (the root's first writable mount starts
    it, and its zeroing would fall inside the update's)."""
    if box.machine.qemu is not None and box.machine.qemu.poll() is None:
        box.machine.shutdown()
    rec = Recording(box.machine, RECORDED, box.directory / "recording")
    try:
        box.boot("boot with the writes recorded")
        box.machine.ssh("mount -o remount,rw / && mount -o remount,rw /boot")
        idle = box.machine.ssh("for i in $(seq 120); do pgrep -x ext4lazyinit >/dev/null || "
                               "{ echo $i; break; }; sleep 1; done", timeout=180).stdout.strip()
        box.machine.ssh("mount -o remount,ro /boot && mount -o remount,ro / && sync")
        assert idle, "ext4's inode-table zeroing did not end within 120 s"
        box.machine.ssh(f"mkdir -p {Path(GUEST_EATMYDATA).parent}; cat > {GUEST_EATMYDATA}",
                        input=EATMYDATA.read_bytes())
        box.machine.ssh(f"cat > {GUEST_UNFLUSHED}", input=build_unflushed(box.directory))
        box.publish(RELEASE)
        yield rec
    finally:
        box.machine.write_logs = {}


def build_unflushed(directory: Path) -> bytes:
    """unflushed.c compiled for the guest."""
    shim = directory / "unflushed.so"
    done = subprocess.run(["arm-linux-gnueabihf-gcc", "-shared", "-fPIC", "-O2", "-o", str(shim),
                           str(UNFLUSHED_SOURCE), "-ldl"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, f"cannot build {UNFLUSHED_SOURCE.name}: {done.stderr}"
    return shim.read_bytes()


@dataclass(frozen=True)
class SignedRelease:
    """What a signed update needs: the signed build's veltoup (stripped), the root the device
    holds before the run (version 2) and the one the update server offers next (version 3),
    and the release's manifest with its signature file under version 3."""

    veltoup: bytes
    kept_root: bytes
    new_root: bytes
    manifest: bytes
    signature: bytes


@pytest.fixture(scope="module")
def signed_release(box, pytestconfig) -> SignedRelease:
    """Keys as a fleet that rotated away from its build's own key has them: 2 of 3 root keys
    and 2 of 3 release keys, since root version 2; version 3 keeps them."""
    option = pytestconfig.getoption("signed_build")
    if not option:
        pytest.fail("the signed update needs --signed-build (./dev test --device gives it)")
    build = Path(option).resolve()
    keys = box.directory / "trust-keys"
    built = tf.key_of(build / "test-update-key/update.key")
    root_keys = [tf.new_key(keys, f"root{n}") for n in range(3)]
    release_keys = [tf.new_key(keys, f"release{n}") for n in range(3)]

    def root(version: int, signers: list) -> bytes:
        return tf.root_document(tf.root_signed(version, {"root": (root_keys, 2),
                                                         "release": (release_keys, 2)}), signers)

    stripped = box.directory / "veltoup-signed"
    subprocess.run(["arm-linux-gnueabihf-strip", "-o", str(stripped), str(build / "bin/veltoup")],
                   check=True, capture_output=True)
    manifest = json.loads(box.manifest(RELEASE))
    manifest.update({"issued": ISSUED, "expires": tf.FUTURE})
    body = json.dumps(manifest, indent=2).encode()
    return SignedRelease(stripped.read_bytes(), root(2, [built, *root_keys[:2]]),
                         root(3, root_keys[:2]), body, tf.signature_file(body, release_keys[:2]))


def publish_signed(box, release: SignedRelease) -> None:
    """The update server offers the signed manifest, and the next root beside it."""
    fw = box.web / "update/fw"
    (fw / "manifest.json").write_bytes(release.manifest)
    (fw / "manifest.json.sig").write_bytes(release.signature)
    (fw / "root").mkdir(exist_ok=True)
    (fw / "root/3.json").write_bytes(release.new_root)


def skip_unless_recorded(run: UpdateRun, config) -> None:
    if not run.sampled and config.getoption("crash_runs") == "sample":
        pytest.skip("recorded in the whole sample (./dev test --full), not in CI's")


def guest_sync(box) -> None:
    box.machine.ssh("sync")


def fsapp_options(box) -> list[str]:
    return box.machine.ssh("findmnt -no OPTIONS /fsapp").stdout.strip().split(",")


@pytest.mark.parametrize("run", UPDATE_RUNS, ids=[r.name for r in UPDATE_RUNS])
def test_record_update(box, recording, request, run):
    """One update through veltoup.service, recorded: its window is from the last flush before
    the unit's start to the flush after its end."""
    skip_unless_recorded(run, request.config)
    prepare = f"rm -rf {MARKER} {MARKER}.tmp {WORKDIR} {TRUST_DIR}"
    if run.older:
        prepare += f" && printf '%s' '{OLD_MARKER.decode()}' > {MARKER}"
    if run.dropin():
        prepare += f" && mkdir -p {Path(DROPIN).parent} && printf '{run.dropin()}' > {DROPIN}"
    box.machine.ssh(prepare + " && systemctl daemon-reload")
    signed = request.getfixturevalue("signed_release") if run.signed else None
    if signed is None:
        box.publish(RELEASE)
    else:
        # The trust state an earlier run left: root version 2 and its manifest's signing time.
        publish_signed(box, signed)
        box.machine.ssh(f"cat > {GUEST_SIGNED_VELTOUP} && chmod 755 {GUEST_SIGNED_VELTOUP}",
                        input=signed.veltoup)
        box.machine.ssh(f"mkdir -p {TRUST_DIR} && cat > {TRUST_ROOT} && "
                        f"echo {KEPT_ISSUED} > {TRUST_ISSUED}", input=signed.kept_root)
    box.machine.ssh("sync")
    if run.noauto_da_alloc:
        # A remount flushes the file system: it stands before the window, and after it.
        box.machine.ssh("mount -o remount,noauto_da_alloc /fsapp && sync")
        assert "noauto_da_alloc" in fsapp_options(box)
    start = recording.mark()
    started = time.monotonic()
    box.machine.ssh("systemctl start veltoup.service", timeout=UPDATE_TIMEOUT)
    seconds = time.monotonic() - started
    ended = recording.mark()
    box.machine.ssh(f"rm -f {DROPIN} && systemctl daemon-reload", check=False)
    guest_sync(box)
    end = recording.mark()
    if run.noauto_da_alloc:
        box.machine.ssh("mount -o remount,auto_da_alloc /fsapp")
        assert "noauto_da_alloc" not in fsapp_options(box)
    state = box.state()
    marker = box.machine.ssh(f"cat {MARKER}").stdout.encode()
    assert state.marker_says_yes() and state.extracted == RELEASE.digests, \
        state.summary() + box.journal("veltoup.service")[-2000:]
    RECORDED_RUNS[run.name] = {"start": start, "ended": ended, "end": end, "marker": marker,
                               "seconds": seconds, "trust": None}
    if signed is not None:
        kept = box.machine.ssh(f"cat {TRUST_ROOT}", input=b"").stdout
        assert kept == signed.new_root, "the run did not keep the new root"
        RECORDED_RUNS[run.name]["trust"] = {
            ON_FSAPP["root"]: (signed.kept_root, signed.new_root),
            ON_FSAPP["issued"]: (f"{KEPT_ISSUED}\n".encode(),
                                 box.machine.ssh(f"cat {TRUST_ISSUED}", input=b"").stdout)}
    box.timings.append((f"recorded {run.name}", seconds))


def test_record_redis(box, recording):
    """Records pushed into the guest's Redis (appendfsync always, as the README says) while
    fenu delivers them; then the same with appendfsync everysec, for the figure."""
    requests = box.logs / "journal.requests"
    for setting in ("always", "everysec"):
        box.machine.ssh(f"redis-cli CONFIG SET appendfsync {setting} >/dev/null && sync")
        first = 5000 if setting == "always" else 6000
        records = [(seq, record(seq, f"aof-{seq}")) for seq in range(first, first + 60)]
        command, lines = push_command(FENU_QUEUE, records)
        box.machine.ssh("cat > /run/box-records", input=lines)
        received_before = requests.read_bytes().count(b"\n") if requests.exists() else 0
        start = recording.mark()
        sampler = Sampler(recording, requests)
        stream = box.machine.stream(f"{command} < /run/box-records")
        try:
            assert stream.wait_for(str(first + 59), 240) is not None, stream.lines[-5:]
            time.sleep(6)  # fenu delivers a few more, one a second
        finally:
            stream.close()
        guest_sync(box)
        end = recording.mark()
        sampler.stop()
        acks = {int(line): when for when, line in stream.lines if line.isdigit()}
        RECORDED_RUNS[f"redis {setting}"] = {
            "start": start, "end": end, "sampler": sampler, "acks": acks,
            "received_before": received_before,
            "version": box.machine.ssh("redis-server --version").stdout}
    box.machine.ssh("redis-cli CONFIG SET appendfsync always >/dev/null")


def test_the_log_rebuilds_the_disks_qemu_left(box, recording, report):
    """The base disks with every logged write are, byte for byte, the disks after qemu."""
    guest_sync(box)
    box.machine.power_cut()
    recording.read()
    counts = {name: len(disk.entries) for name, disk in recording.disks.items()}
    report.notes.append(f"write logs: {counts} entries")
    differ = [name for name in RECORDED if not recording.replays_to_the_disk(name)]
    assert not differ, f"the log does not rebuild {differ}"


def states_of(recording: Recording, name: str, window: dict, config) -> list[wl.CrashState]:
    disk = recording.disks[name]
    rng = random.Random(f"{seed(config)}-{name}-{window['start'][name]}")
    return wl.crash_states(disk.entries, window["start"][name], window["end"][name], rng,
                           config.getoption("crash_subsets"), config.getoption("crash_sampled"),
                           config.getoption("crash_torn"))


def last_flush_before(entries: list[wl.Entry], count: int) -> int:
    flushes = [e.index for e in entries[:count] if e.is_flush]
    return flushes[-1] if flushes else -1


def update_judges(recording: Recording, run: dict):
    """The promises of an update, state by state, for the /fsapp, / and /boot disks."""
    new_marker = hashlib.sha256(run["marker"]).hexdigest()
    old_marker = hashlib.sha256(OLD_MARKER).hexdigest()
    trust = run["trust"] or {}
    trust_digests = {path: tuple(hashlib.sha256(data).hexdigest() for data in versions)
                     for path, versions in trust.items()}
    fsapp = recording.disks["fsapp"]
    durable_from = last_flush_before(fsapp.entries, run["ended"]["fsapp"]) + 1
    before, digests = {}, {}
    for name in RECORDED:
        before[name] = base_files(recording, name, run["start"][name], True)
        written = files_written(recording, name, run["start"][name], run["end"][name],
                                before[name])
        # Reading every file of the root in each state costs seconds; it is needed only where
        # the window writes some file's data.
        digests[name] = name == "fsapp" or bool(written)
        if not digests[name]:
            before[name] = base_files(recording, name, run["start"][name], False)

    def digest_of(files, path):
        entry = files.get(path)
        return entry[1].split()[-1] if entry and entry[0] == "f" else None

    def fsapp_judge(state: wl.CrashState, probe) -> list[str]:
        problems = [] if probe.fsck == 0 else [f"e2fsck -fn status {probe.fsck}"]
        files = probe.files
        marker = digest_of(files, ON_FSAPP["marker"])
        says_yes = marker == new_marker
        if marker not in (None, old_marker, new_marker):
            problems.append(f"the marker is neither the old nor the new one: {files.get(ON_FSAPP['marker'])}")
        extracted = {path: digest_of(files, f"{ON_FSAPP['extract']}/{path}") for path in RELEASE.digests}
        wrong = [p for p, d in extracted.items() if d != RELEASE.digests[p]]
        if says_yes and wrong:
            problems.append(f"the marker says yes over {len(wrong)} file(s) that differ "
                            f"from the package's (first {wrong[0]}: {extracted[wrong[0]]})")
        if state.prefix >= durable_from and not (says_yes and not wrong):
            problems.append("every flush made before the unit ended is kept, yet the update "
                            f"is not complete (marker {'yes' if says_yes else marker}, "
                            f"{len(wrong)} file(s) differ)")
        # A signed update's trust state: each file the kept one or the new one, whole; the
        # new one once the marker says yes (the root was flushed before the manifest was
        # acted on) or every flush of the run is kept.
        for path, (kept, new) in trust_digests.items():
            found = digest_of(files, path)
            if found not in (kept, new):
                problems.append(f"{path} is neither the kept one nor the new one: "
                                f"{files.get(path, 'absent')}")
            elif found != new and (says_yes or state.prefix >= durable_from):
                problems.append(f"{path} is the kept one after the new one was acknowledged "
                                f"(marker {'yes' if says_yes else marker})")
        for path, entry in before["fsapp"].items():
            if path.startswith((ON_FSAPP["workdir"], ON_FSAPP["marker"])) or entry[0] == "d":
                continue
            if trust and path.startswith(ON_FSAPP["trust"]):
                continue
            if files.get(path) != entry:
                problems.append(f"{path} changed: {entry} -> {files.get(path)}")
        return problems

    def unchanged_judge(name):
        def judge(state, probe) -> list[str]:
            problems = [] if probe.fsck == 0 else [f"e2fsck -fn status {probe.fsck}"]
            changed = sorted(p for p in set(before[name]) | set(probe.files)
                             if before[name].get(p) != probe.files.get(p))
            if changed:
                problems.append(f"{len(changed)} file(s) of the {name} disk changed: {changed[:3]}")
            return problems
        return judge

    judges = {"fsapp": fsapp_judge, "root": unchanged_judge("root"),
              "boot": unchanged_judge("boot")}
    return judges, digests


def base_files(recording: Recording, name: str, start: int, digests: bool) -> dict:
    """The files of the disk as the window found it."""
    base = recording.window_base(name, start)
    copy = base.with_suffix(".probe.img")
    scratch = Path(tempfile.mkdtemp(dir=recording.directory))
    try:
        subprocess.run(["cp", "--sparse=always", str(base), str(copy)], check=True)
        probe = probe_state(copy, scratch, None, digests)
    finally:
        copy.unlink(missing_ok=True)
        shutil.rmtree(scratch, ignore_errors=True)
    assert probe.fsck == 0, probe.fsck_output
    return probe.files


def summarise(name: str, results, seconds: float) -> tuple[int, int, str]:
    """The number of states, of broken ones, and the kinds of finding with the first three."""
    broken = [(state, problems) for state, problems in results if problems]
    kinds = Counter(re.split(r"[:(]", problem)[0].strip() for _, problems in broken
                    for problem in problems)
    sample = "; ".join(f"{kind} ({count})" for kind, count in kinds.most_common()) + " | " + \
        "; ".join(f"{state.name()}: {problems[0]}" for state, problems in broken[:3])
    return len(results), len(broken), sample


@pytest.mark.parametrize("update", UPDATE_RUNS, ids=[r.name for r in UPDATE_RUNS])
def test_update_crash_states(recording, report, pytestconfig, update):
    skip_unless_recorded(update, pytestconfig)
    if update.name not in RECORDED_RUNS or not recording.disks["fsapp"].entries:
        pytest.fail(f"{update.name} was not recorded")
    run = RECORDED_RUNS[update.name]
    judges, digests = update_judges(recording, run)
    lines, failures = [], []
    for disk in ("fsapp", "root", "boot"):
        states = states_of(recording, disk, run, pytestconfig)
        results, seconds = check(recording, disk, run["start"][disk], states, judges[disk],
                                 digests=digests[disk])
        count, broken, sample = summarise(disk, results, seconds)
        lines.append(f"{disk} {broken}/{count} states broken ({seconds:.1f}s)"
                     + (f" [{sample.split(' | ')[0]}]" if broken else ""))
        if broken:
            failures.append(f"{disk}: {broken} of {count} states: {sample}")
    outcome = f"{update.name}: " + ", ".join(lines)
    print(f"[box] {outcome}", flush=True)
    report.notes.append(outcome)
    recording.drop_window_bases()
    if update.flushes != "all":
        # The check has teeth: without the program's flushes it must find states it refuses.
        assert failures, (f"no state broken with the unit's flushes {update.flushes!r}: the "
                          "model is too weak")
    else:
        assert not failures, "\n".join(failures)


def redis_judge(run: dict, entries: list[wl.Entry], strict: bool, lost_figures: list):
    sampler: Sampler = run["sampler"]
    acks: dict[int, float] = run["acks"]
    queues = (FENU_QUEUE, f"{FENU_QUEUE}:inflight")

    def judge(state: wl.CrashState, probe) -> list[str]:
        problems = [] if probe.fsck == 0 else [f"e2fsck -fn status {probe.fsck}"]
        redis = probe.redis
        if not redis["loaded"]:
            return problems + [f"Redis does not load the file: {redis['log'][-300:]}"]
        seqs = []
        for queue in queues:
            for item in redis["lists"].get(queue, []):
                try:
                    seqs.append(int(json.loads(item)["Seq"]))
                except (ValueError, KeyError):
                    problems.append(f"{queue} holds an element that is no record: {item[:60]}")
        present = set(seqs)
        twice = sorted({s for s in seqs if seqs.count(s) > 1})
        if twice:
            problems.append(f"records held twice: {twice}")
        crash_after = sampler.last_time_below(state.prefix)
        flush_after = next((e.index for e in entries[state.prefix:] if e.is_flush),
                           len(entries))
        crash_before = sampler.first_time_above(flush_after)
        received = {}  # Seq -> time its post reached the journal server
        # The journal server's requests in order: which Seq each was is read from its log.
        for number, seq in enumerate(run["delivered"], 1):
            received.setdefault(seq, sampler.received_at(run["received_before"] + number))
        lost = []
        for seq, when in acks.items():
            if seq in present or received.get(seq, float("inf")) < crash_before:
                continue
            if strict and sampler.entries_after(when) <= state.prefix:
                problems.append(f"Seq {seq}, acknowledged before a flush this state keeps, "
                                "is gone")
            if when <= crash_after:
                lost.append(crash_after - when)
        if lost:
            lost_figures.append((len(lost), max(lost)))
        answered = [s for s in present if received.get(s, float("inf")) + JOURNAL_DELAY
                    + 0.5 <= crash_after]
        if len(answered) > 1:
            problems.append(f"records answered by the journal server come back: {answered}")
        if redis["check"] != 0:
            run["truncated tail"] = run.get("truncated tail", 0) + 1
        return problems

    return judge


def redis_version(version_line: str) -> str:
    """The version in `redis-server --version`'s line ("Redis server v=7.0.15 ...")."""
    found = re.search(r"v=([0-9.]+)", version_line)
    return found[1] if found else "?"


@pytest.mark.parametrize("setting", ("always", "everysec"))
def test_redis_crash_states(box, recording, report, pytestconfig, setting):
    run = RECORDED_RUNS.get(f"redis {setting}")
    if run is None or not recording.disks["fsapp"].entries:
        pytest.fail("the Redis run was not recorded")
    # The guest is off by now: its version was read while it ran. A newer Redis writes files
    # an older one cannot load (Redis 8 writes RDB format 12 into the append-only file's
    # preamble): the states are loaded by the guest's own Redis, from the image's root under
    # qemu-user, unless this machine's is the same.
    guest = redis_version(run["version"])
    host = redis_version(subprocess.run(["redis-server", "--version"], capture_output=True,
                                        text=True, check=True).stdout)
    root_image = None
    if guest != host:
        if not debian_root.chroot_runs("armhf"):
            pytest.fail(f"the guest's Redis {guest} (this machine's is {host}) needs armhf "
                        "programs to run in a chroot: qemu-user-static with binfmt_misc")
        root_image = box.image.disk("root")
    loader = f"this machine's Redis {host}" if root_image is None else \
        f"the guest's Redis {guest} under qemu-user"
    run["delivered"] = box.journal_seqs()[run["received_before"]:]
    fsapp = recording.disks["fsapp"]
    states = states_of(recording, "fsapp", run, pytestconfig)
    lost: list = []
    judge = redis_judge(run, fsapp.entries, setting == "always", lost)
    results, seconds = check(recording, "fsapp", run["start"]["fsapp"], states, judge,
                             redis=REDIS_AOF_DIR, redis_root=root_image)
    count, broken, sample = summarise("fsapp", results, seconds)
    most = max(lost, default=(0, 0.0))
    outcome = (f"redis appendfsync {setting}: {broken}/{count} states broken ({seconds:.1f}s), "
               f"{len(run['acks'])} records acknowledged, {len(run['delivered'])} delivered; "
               f"states that lose acknowledged records: {len(lost)}, at most {most[0]} "
               f"record(s), acknowledged up to {most[1]:.2f}s before the cut; "
               f"{run.get('truncated tail', 0)} state(s) loaded by the truncated-tail rule; "
               f"loaded by {loader}")
    print(f"[box] {outcome}", flush=True)
    report.notes.append(outcome)
    if setting == "always":
        assert not broken, sample
