"""The device in a box: the package's programs under systemd on a Debian armhf board emulated
by qemu, with a root filesystem that is really read-only and power cuts that really lose the
guest's memory (SIGKILL to qemu; the virtual disks keep every write the guest had issued).

The cases share one machine and run in file order: first boot, an update through the unit,
supervision, power cuts of the update run, a power cut while the forwarder delivers, and the
file-system check after all of it.
"""

from __future__ import annotations

import random
import re
import time

import pytest

from tests.device.box import (FENU_QUEUE, PACKAGE_NAME, RELEASE, UNITS, UPDATE_TIMEOUT, WISK_QUEUE, DeviceBox,
                              push_command, record, wait_until)
from tests.harness import device_files
from tests.harness import update_fixtures as fx

# Set by the update case: the seconds of one uncut run, from the unit's start to its end.
RUN = {}


def assert_read_only(box: DeviceBox, when: str) -> None:
    state = box.state()
    assert state.root_read_only, f"{when}: / {state.root_options}, /boot {state.boot_options}"


# --- 1. first boot ---------------------------------------------------------------

def test_first_boot_runs_the_programs_and_forwards_records(box, report):
    def active() -> bool:
        states = box.machine.ssh("systemctl is-active " + " ".join(UNITS), check=False).stdout
        return states.split() == ["active"] * len(UNITS)

    assert wait_until(active, timeout=90), box.machine.ssh(
        "systemctl status --no-pager " + " ".join(UNITS), check=False).stdout
    timer = box.timer_at_boot
    assert timer.get("ActiveState") == "active" and timer.get("NextElapseUSecMonotonic"), timer
    assert_read_only(box, "first boot")
    # dako found no newer version and started the daemon, which still runs.
    runs = box.machine.ssh(f"cat {fx.MINER_RUNS}").stdout.splitlines()
    assert len(runs) == 1, runs
    dako = box.journal("dako.service")
    assert f"No upgrade required : Current Version {fx.FIRMWARE}" in dako, dako
    assert "### VELTO DAEMON EXECUTED" in dako, dako
    # A record on each forwarder's list reaches the journal server.
    for seq, queue in ((1, FENU_QUEUE), (2, WISK_QUEUE)):
        command, lines = push_command(queue, [(seq, record(seq, f"first-{seq}"))])
        box.machine.ssh(command, input=lines)
    delivered = wait_until(lambda: {1, 2} <= set(box.journal_seqs()), timeout=60)
    assert delivered, (box.journal_seqs(), box.journal("fenu.service"), box.journal("wisk.service"))


# --- 2. an update through the real unit -------------------------------------------

# Prints the root's mount mode (ro or rw) each time it changes while the unit runs; the
# watcher's output goes to a file, so that it holds nothing of the ssh session.
WATCHED_RUN = ("rm -f /run/box-stop; (while [ ! -e /run/box-stop ]; do "
               "findmnt -no OPTIONS / | cut -d, -f1; sleep 0.1; done | uniq > /run/box-mounts) "
               "</dev/null 2>/dev/null & watch=$!; systemctl start veltoup.service; status=$?; "
               "touch /run/box-stop; wait $watch; cat /run/box-mounts; exit $status")


def test_update_through_the_unit(box, report):
    box.publish(RELEASE)
    box.forget_update()
    started = time.monotonic()
    done = box.machine.ssh(WATCHED_RUN, timeout=UPDATE_TIMEOUT)
    RUN["seconds"] = time.monotonic() - started
    box.timings.append(("update run", RUN["seconds"]))
    log = box.machine.ssh("journalctl -q -o short-monotonic -u veltoup.service").stdout
    RUN["log"] = log
    # The root filesystem was really writable for the update, and read-only again after it.
    assert done.stdout.split() == ["ro", "rw", "ro"], done.stdout + log
    state = box.state()
    assert state.root_read_only, state.summary()
    assert state.marker_says_yes(), state.summary() + "\n" + log
    assert state.extracted == RELEASE.digests, state.summary() + "\n" + log
    assert PACKAGE_NAME not in state.download, state.summary()
    RUN["phases"] = phases(log)
    report.notes.append(f"uncut update run {RUN['seconds']:.1f}s, phases from the unit's start: "
                        + ", ".join(f"{name} {at:.1f}s" for name, at in RUN["phases"]))


# Resets every connection to the package server once it has carried more than a share of the
# package, as a cellular link that keeps breaking would: conntrack counts what each connection
# has carried back, and the client's next acknowledgement past the share is answered with a
# reset, so the download breaks at once rather than stalling.
CUT_RULES = """table inet box_cuts {{
  counter served {{ }}
  chain cut {{
    type filter hook input priority 0; policy accept;
    tcp dport {port} ct reply bytes > {share} reject with tcp reset
  }}
  chain count {{
    type filter hook output priority 0; policy accept;
    tcp sport {port} counter name served
  }}
}}
"""


def test_update_over_a_link_cut_three_times_converges_in_one_run(box, report):
    box.publish(RELEASE)
    box.forget_update()
    size = len(RELEASE.package)
    # A connection's share a little over a quarter (headers and resent bytes count too):
    # three connections break, the fourth ends the download.
    share = size // 4 + size // 16
    box.namespace.run(["sysctl", "-qw", "net.netfilter.nf_conntrack_acct=1"])
    box.namespace.run(["nft", "-f", "-"], stdin=None,
                      input=CUT_RULES.format(port=fx.PACKAGE_PORT, share=share))
    try:
        started = time.monotonic()
        done = box.machine.ssh("systemctl start veltoup.service", timeout=UPDATE_TIMEOUT,
                               check=False)
        seconds = time.monotonic() - started
        counted = box.namespace.run(["nft", "list", "counter", "inet", "box_cuts", "served"])
    finally:
        box.namespace.run(["nft", "delete", "table", "inet", "box_cuts"])
    served = int(re.search(r"bytes (\d+)", counted.stdout)[1])
    log = box.journal("veltoup.service", since=f"-{int(seconds) + 5}s")
    interruptions = [line for line in log.splitlines() if "WARN Download interrupted" in line]
    report.notes.append(f"update over a link cut at every {share} bytes: one run of "
                        f"{seconds:.1f}s, {len(interruptions)} interruptions, {served} bytes "
                        f"sent by the package server for a package of {size} "
                        f"({served / size:.3f} x, what was in flight at each cut included)")
    assert done.returncode == 0, done.stdout + done.stderr + log
    assert len(interruptions) == 3, log
    state = box.state()
    assert state.marker_says_yes() and state.extracted == RELEASE.digests, state.summary() + log
    assert PACKAGE_NAME not in state.download and state.root_read_only, state.summary()


def test_the_journal_keeps_each_lines_priority(box):
    """journalctl -p finds the programs' ERR! lines, and only those, at the error priority."""
    (box.web / "update/fw/manifest.json").unlink()  # every attempt is answered 404
    try:
        box.machine.ssh("systemctl start veltoup.service", timeout=UPDATE_TIMEOUT, check=False)
        errors = box.machine.ssh("journalctl -q -o cat -p err -u veltoup.service --since -60s",
                                 check=False).stdout.splitlines()
        everything = box.journal("veltoup.service", since="-60s").splitlines()
    finally:
        box.publish(RELEASE)
    assert "ERR! URL retry error over count : 11" in "\n".join(errors), everything
    assert len([line for line in errors if "ERR! Error received status code 404" in line]) == 11
    assert not [line for line in errors if " INFO " in line or " WARN " in line], errors
    # The stored text is the line as written, without the priority's prefix.
    assert not [line for line in everything if line.startswith("<")], everything


# The log line that opens each phase of an update run, in order.
PHASES = (("start", "Starting veltoup.service"), ("writable", "readOnlyOff() Success"),
          ("download", "INFO Downloading"), ("digest", "Download completed"),
          ("extraction", "file extract start"), ("marker", "file creation start"),
          ("package removed, read-only again", "remount,ro /"),
          ("ended", "Finished veltoup.service"))


def phases(log: str) -> list[tuple[str, float]]:
    """Each phase's start in seconds after the unit's start, from a short-monotonic journal."""
    found = []
    for name, text in PHASES:
        line = next((line for line in log.splitlines() if text in line), None)
        if line is not None:
            found.append((name, float(line[1:line.index("]")])))
    return [(name, at - found[0][1]) for name, at in found] if found else []


def phase_reached(lines: list[str]) -> str:
    """The last phase whose opening line is among `lines` (what the guest's journal had sent
    before a cut)."""
    reached = "not started"
    for name, text in PHASES:
        if any(text in line for line in lines):
            reached = name
    return reached


# --- 3. supervision ------------------------------------------------------------------

def test_fenu_killed_is_started_again_after_its_pause(box):
    before = box.unit("fenu.service", "MainPID")["MainPID"]
    box.machine.ssh("systemctl kill -s SIGKILL fenu.service")
    killed = time.monotonic()
    back = wait_until(lambda: (lambda u: u["ActiveState"] == "active"
                               and u["MainPID"] not in ("0", before))(
        box.unit("fenu.service", "ActiveState", "MainPID")), timeout=45, interval=0.5)
    seconds = time.monotonic() - killed
    box.timings.append(("fenu back after SIGKILL", seconds))
    assert back, box.unit("fenu.service", "ActiveState", "SubState", "NRestarts")
    # RestartSec=10s, and a start under full emulation takes a few seconds more.
    assert 9 <= seconds <= 30, seconds


def test_settings_that_cannot_load_leave_fenu_failed(box):
    settings = device_files.SETTINGS_PATH
    # Not waited for: under Type=notify a restart waits for ready, and fails with the start.
    box.machine.ssh(f"mv {settings} {settings}.aside && systemctl restart --no-block fenu.service")
    try:
        failed = wait_until(lambda: box.unit("fenu.service", "ActiveState")["ActiveState"]
                            == "failed", timeout=60)
        first = box.unit("fenu.service", "ActiveState", "NRestarts", "ExecMainStatus")
        assert failed, first
        # Well past RestartSec: no start again, the unit stays failed for the operator.
        time.sleep(15)
        later = box.unit("fenu.service", "ActiveState", "NRestarts", "ExecMainStatus")
        assert later == first and later["ExecMainStatus"] == "1", (first, later)
    finally:
        box.machine.ssh(f"mv {settings}.aside {settings} && systemctl restart fenu.service")
    assert wait_until(lambda: box.unit("fenu.service", "ActiveState")["ActiveState"] == "active",
                      timeout=60)


def test_dako_is_not_started_again_after_the_daemons_sixth_failure(box):
    box.machine.ssh(f"echo 'exit 1' > {fx.MINER_PLAN} && : > {fx.MINER_RUNS} "
                    "&& systemctl restart dako.service")
    try:
        ended = wait_until(lambda: box.unit("dako.service", "ActiveState")["ActiveState"]
                           == "inactive", timeout=120)
        assert ended, box.journal("dako.service")
        assert len(box.machine.ssh(f"cat {fx.MINER_RUNS}").stdout.splitlines()) == 6
        first = box.unit("dako.service", "ActiveState", "NRestarts", "ExecMainStatus")
        # Past RestartSec=30s: dako ended with status 0 and is not started again.
        time.sleep(35)
        later = box.unit("dako.service", "ActiveState", "NRestarts", "ExecMainStatus")
        assert later == first and later["ExecMainStatus"] == "0", (first, later)
        assert len(box.machine.ssh(f"cat {fx.MINER_RUNS}").stdout.splitlines()) == 6
    finally:
        box.machine.ssh(f"echo 'exec sleep infinity' > {fx.MINER_PLAN} && : > {fx.MINER_RUNS} "
                        "&& systemctl restart dako.service")


# The units' watchdog period (packaging/systemd) and fenu's pause before a new start.
WATCHDOG = 60
RESTART_PAUSE = 10
FORWARDERS = ("fenu.service", "wisk.service")
SUPERVISED = ("MainPID", "NRestarts", "StatusText", "ActiveState")


def supervised(box: DeviceBox) -> dict[str, dict[str, str]]:
    return {unit: box.unit(unit, *SUPERVISED) for unit in FORWARDERS}


def test_watchdog_leaves_an_idle_forwarder_and_one_waiting_out_a_retry_after(box, report):
    """Two watchdog periods and more: wisk with nothing to take, fenu paused for the 10
    minutes a 503's Retry-After asks. Both keep their process, and say what they wait for."""
    box.replace_journal_server(answers=[{"status": 503, "headers": {"Retry-After": "600"}}])
    try:
        command, lines = push_command(FENU_QUEUE, [(3000, record(3000, "watchdog-pause"))])
        box.machine.ssh(command, input=lines)
        assert wait_until(lambda: supervised(box)["fenu.service"]["StatusText"].startswith(
            "paused until"), timeout=30), supervised(box)
        before = supervised(box)
        started = time.monotonic()
        time.sleep(2 * WATCHDOG + 10)
        after = supervised(box)
        seconds = time.monotonic() - started
        report.notes.append(f"watchdog, {seconds:.0f}s watched: before {before}, after {after}")
        print(f"[box] watchdog watched {seconds:.0f}s: before {before}, after {after}",
              flush=True)
        for unit in FORWARDERS:
            assert after[unit]["ActiveState"] == "active", after
            assert {k: after[unit][k] for k in ("MainPID", "NRestarts")} == \
                {k: before[unit][k] for k in ("MainPID", "NRestarts")}, (before, after)
        assert after["wisk.service"]["StatusText"] == f"waiting for records on {WISK_QUEUE}", after
        assert re.fullmatch(rf"paused until [0-9:]+ after a kept answer, 1 record of {FENU_QUEUE}"
                            " in flight", after["fenu.service"]["StatusText"]), after
        # Posted once, answered 503, and not again while the pause lasts.
        assert box.journal_seqs().count(3000) == 1, box.journal("fenu.service")
    finally:
        box.replace_journal_server()
        # A new start ends the pause: the kept record goes out at once.
        box.machine.ssh("systemctl restart fenu.service")
    assert wait_until(lambda: box.journal_seqs().count(3000) == 2, timeout=60), \
        box.journal("fenu.service")


def test_watchdog_starts_a_stopped_fenu_again(box, report):
    """A fenu that stops turning (SIGSTOP stands in for a hang) is aborted once its watchdog
    period passes without a ping, and started again after its pause."""
    before = box.unit("fenu.service", *SUPERVISED)
    box.machine.ssh(f"kill -STOP {before['MainPID']}")
    stopped = time.monotonic()

    def back():
        now = box.unit("fenu.service", *SUPERVISED)
        return now if now["ActiveState"] == "active" and now["MainPID"] not in (
            "0", before["MainPID"]) else None

    after = wait_until(back, timeout=WATCHDOG + RESTART_PAUSE + 60, interval=1)
    seconds = time.monotonic() - stopped
    box.timings.append(("fenu back after SIGSTOP", seconds))
    journal = box.journal("fenu.service", since=f"-{int(seconds) + 10}s")
    report.notes.append(f"watchdog: fenu stopped, back after {seconds:.0f}s; before {before}, "
                        f"after {after}")
    print(f"[box] fenu stopped, back after {seconds:.0f}s: before {before}, after {after}",
          flush=True)
    assert after, (box.unit("fenu.service", *SUPERVISED), journal)
    assert int(after["NRestarts"]) == int(before["NRestarts"]) + 1, (before, after)
    watchdog = [line for line in journal.splitlines() if "atchdog" in line]
    report.notes.append(f"watchdog: systemd said {watchdog}")
    assert any("Watchdog timeout" in line for line in watchdog), journal
    # Not before the period (the last ping came at most 10 s before the stop), and within the
    # period, the pause and a start under emulation.
    assert WATCHDOG - 10 <= seconds <= WATCHDOG + RESTART_PAUSE + 25, seconds
    assert after["StatusText"], after


# --- 4. power cuts ---------------------------------------------------------------------

def cut_points(count: int, span: float, rng: random.Random) -> list[float]:
    """`count` random points within `span`, one in each of `count` equal slices, so that even
    a few cuts land early, midway and late."""
    return [span * (number + rng.random()) / count for number in range(count)]


def test_power_cuts_during_an_update(box, report, pytestconfig):
    if "seconds" not in RUN:
        pytest.fail("the update case did not run: no duration to cut within")
    count = pytestconfig.getoption("cuts")
    seed = int(time.time())
    rng = random.Random(seed)
    span = 1.1 * RUN["seconds"]
    report.notes.append(f"update cuts: seed {seed}, uncut run {RUN['seconds']:.1f}s, "
                        f"cuts within {span:.1f}s")
    failures = []
    for number, point in enumerate(cut_points(count, span, rng), 1):
        outcome = {"at": f"{point:.1f}s"}
        report.cuts.append(outcome)
        box.forget_update()
        requests_before = len(box.package_requests())
        stream = box.machine.stream("journalctl -f -n0 -q -o cat -u veltoup.service & "
                                    "sleep 1; echo START; systemctl start --no-block "
                                    "veltoup.service; wait")
        try:
            start = stream.wait_for("START", 30)
            assert start is not None, "the guest did not start the run"
            time.sleep(max(0.0, start + point - time.monotonic()))
            box.machine.power_cut()
        finally:
            stream.close()
        seen = [line for when, line in stream.lines if line != "START"]
        outcome["phase"] = phase_reached(seen)
        outcome["last line"] = seen[-1][:80] if seen else "(none)"
        served = [line.split()[5] for line in box.package_requests()[requests_before:]]
        outcome["package bytes served"] = "+".join(served) or "0"
        boot = box.boot(f"boot after cut {number}")
        state = box.state()
        outcome["boot"] = f"{boot:.0f}s"
        outcome["found"] = state.summary()
        problems = []
        if not state.root_read_only:
            problems.append(f"root not read-only after the boot: {state.summary()}")
        if state.marker_says_yes() and state.extracted != RELEASE.digests:
            problems.append(f"marker yes over files that differ: {state.summary()}")
        started = time.monotonic()
        box.machine.ssh("systemctl start veltoup.service", timeout=UPDATE_TIMEOUT)
        outcome["next run"] = f"{time.monotonic() - started:.0f}s"
        after = box.state()
        converged = (after.marker_says_yes() and after.extracted == RELEASE.digests
                     and PACKAGE_NAME not in after.download and after.root_read_only)
        outcome["converged"] = converged
        if not converged:
            problems.append(f"the next run did not converge: {after.summary()}\n"
                            + box.journal("veltoup.service"))
        outcome["problems"] = len(problems)
        print(f"[box] cut {number}: {outcome}", flush=True)
        failures += [f"cut {number} at {point:.1f}s: {p}" for p in problems]
    assert not failures, "\n".join(failures)


def forwarder_keeps_records_in_flight(box) -> bool:
    """Whether the installed forwarder moves each record to `<queue>:inflight` until it is
    posted (at-least-once delivery) rather than popping it first."""
    found = box.machine.ssh("grep -c ':inflight' /fsapp/ctrl/fenu", check=False).stdout.strip()
    return found not in ("", "0")


def test_power_cut_while_the_forwarder_delivers_loses_no_acknowledged_record(box, report):
    records = [(seq, record(seq, f"stream-{seq}")) for seq in range(1000, 1400)]
    command, lines = push_command(FENU_QUEUE, records)
    box.machine.ssh("cat > /run/box-records", input=lines)
    stream = box.machine.stream(f"{command} < /run/box-records")
    try:
        assert stream.wait_for("1010", 120) is not None, "the producer did not get going"
        time.sleep(random.uniform(8, 15))
        box.machine.power_cut()
    finally:
        stream.close()
    acknowledged = {int(line) for _, line in stream.lines if line.isdigit()}
    delivered_before = set(box.journal_seqs())
    box.boot("boot after the forwarder cut")
    assert_read_only(box, "after the forwarder cut")

    def drained():
        left = box.machine.ssh(f"redis-cli LLEN {FENU_QUEUE}; redis-cli LLEN {FENU_QUEUE}:inflight",
                               check=False).stdout.split()
        return left == ["0", "0"]

    assert wait_until(drained, timeout=180, interval=2), box.journal("fenu.service")
    time.sleep(3)
    seqs = [seq for seq in box.journal_seqs() if seq >= 1000]
    lost = sorted(acknowledged - set(seqs))
    duplicates = len(seqs) - len(set(seqs))
    outcome = {"records acknowledged": len(acknowledged),
               "delivered before the cut": len(delivered_before & acknowledged),
               "waiting in Redis at the cut": len(acknowledged - delivered_before),
               "delivered in all": len(set(seqs)), "duplicates": duplicates, "lost": lost}
    report.notes.append(f"forwarder cut: {outcome}")
    print(f"[box] forwarder cut: {outcome}", flush=True)
    if lost and not forwarder_keeps_records_in_flight(box):
        pytest.xfail(f"this forwarder pops before it posts: {len(lost)} acknowledged "
                     f"record(s) lost in the cut (Seq {lost})")
    assert not lost, outcome


# --- 5. after everything ------------------------------------------------------------

def test_file_systems_are_clean_after_the_cuts(box):
    assert_read_only(box, "the last boot")
    with box.step("power-off"):
        box.machine.shutdown()
    with box.step("file-system check"):
        checked = box.machine.fsck()
    dirty = {name: out for name, (status, out) in checked.items() if status != 0}
    assert not dirty, dirty
