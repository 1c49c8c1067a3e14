#!/usr/bin/python3
"""The forwarder benchmark's link side, run inside the sandbox namespace with
redis-server on loopback and nginx (an HTTP/1.1-only journal endpoint, or one
offering HTTP/2) across the run's emulated link (tests/harness/link.py).

Usage: forwarder_link_inside.py PLAN.json   (written by forwarder.py)

For each round-trip time, gives the link that shape, then times the reference
that posts one record per round trip (the minimal forwarder) over a short
backlog, and fenu over the backlog of the plan, each from its first answered
record to its last within the plan's window; the link interface's byte
counters over fenu's run give the bytes per record. Writes the figures to
bench-result.json ({"error": ...} when it could not). Every wait has a
deadline; every process started here is ended before it returns.
"""

import json
import re
import subprocess
import sys
import time
from pathlib import Path

import forwarder_inside as inside
from measuring import BenchError, FAILURES, write_figures

# A record's line once the journal server took it: over HTTP/2 the status has no reason phrase.
TAKEN = re.compile(rb", 200( OK)?, ")


def shape_link(plan, rtt_ms):
    done = subprocess.run([sys.executable, "-B", plan["link"], "--dir", str(Path.cwd() / "link"),
                           "shape", "--rtt", str(rtt_ms)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise BenchError(f"the link would not take {rtt_ms} ms: {done.stderr.strip()}")


def link_bytes(interface):
    """Bytes received and sent on the device's side of the link (frames whole: Ethernet, IP,
    TCP, TLS and HTTP)."""
    done = subprocess.run(["ip", "-s", "-j", "link", "show", interface], capture_output=True,
                          text=True, timeout=30)
    if done.returncode != 0:
        raise BenchError(f"ip link show {interface}: {done.stderr.strip()}")
    stats = json.loads(done.stdout)[0]["stats64"]
    return (stats["rx"]["bytes"], stats["tx"]["bytes"],
            stats["rx"]["packets"] + stats["tx"]["packets"])


def reference_count(plan, rtt_ms):
    """Enough records to time the reference for about the plan's reference seconds."""
    wanted = round(plan["reference_seconds"] * 1000 / rtt_ms) if rtt_ms else plan["backlog"]
    return max(plan["reference_least"], min(plan["backlog"], wanted))


def run_reference(plan, redis, records, bodies, count, run_dir, name):
    """The minimal forwarder over `count` records: answered records per second, first to last."""
    body_file = run_dir / f"bodies-{name}.jsonl"
    body_file.write_bytes(b"".join(b + b"\n" for b in bodies[:count]))
    argv = [plan["minimal"], plan["journal_url"], str(body_file), str(plan["redis_port"]),
            plan["minimal_list"], "move"]
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    times = []
    try:
        ready = inside.read_line(proc.stderr, time.monotonic() + inside.STARTUP_LIMIT,
                                 "ready line")
        if ready != "ready":
            raise BenchError(f"minimal_forwarder: {ready}")
        inside.push(redis, plan["minimal_list"], records[:count])
        deadline = time.monotonic() + plan["window_seconds"] + 30
        while len(times) < count:
            line = inside.read_line(proc.stdout, deadline, "line of minimal_forwarder")
            if not line.endswith("200 OK"):
                raise BenchError(f"minimal_forwarder: {line}")
            times.append(time.monotonic())
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    return {"count": count, "rate": (count - 1) / (times[-1] - times[0])}


def run_fenu(plan, redis, records, run_dir, name):
    """fenu over the backlog, at once on its list: the answered records per second from the
    first to the last of those answered within the window."""
    redis.command("FLUSHALL")
    fenu = inside.Forwarder([plan["fenu"]], run_dir)
    fenu.out_path = fenu.out_path.rename(run_dir / f"fenu-{name}.stdout")
    try:
        queue = fenu.wait_for_queue()
        count = plan["backlog"]
        inside.push(redis, queue, records[:count])
        times = []
        deadline = time.monotonic() + plan["window_seconds"]
        while len(times) < count and time.monotonic() < deadline:
            lines = fenu._new_lines()
            for line in lines:
                if line.startswith(inside.DIGEST_START):
                    if not TAKEN.search(line):
                        raise BenchError(f"fenu: a record was not taken: {line!r}")
                    times.append(inside.seconds_of_day(line))
            if not lines:
                fenu._check_running(f"after {len(times)} records")
                time.sleep(inside.POLL_INTERVAL)
    finally:
        fenu.stop()
    if len(times) < 2:
        raise BenchError(f"fenu answered {len(times)} records in {plan['window_seconds']}s")
    span = (times[-1] - times[0]) % 86_400
    return {"count": len(times), "all": len(times) == count,
            "rate": (len(times) - 1) / span if span else None}


def main():
    plan = json.loads(Path(sys.argv[1]).read_text())
    run_dir = Path.cwd()
    records = Path(plan["records"]).read_bytes().splitlines()
    bodies = Path(plan["bodies"]).read_bytes().splitlines()
    redis = None
    rows = []
    try:
        redis = inside.Redis(plan["redis_port"])
        server = plan["server"]
        for rtt in plan["rtts_ms"]:
            name = f"{rtt}ms"
            shape_link(plan, rtt)
            reference = run_reference(plan, redis, records, bodies,
                                      reference_count(plan, rtt), run_dir, name)
            down_before, up_before, frames_before = link_bytes(plan["interface"])
            fenu = run_fenu(plan, redis, records, run_dir, name)
            # The connection's last frames (its close) cross the link after fenu has ended.
            time.sleep(rtt / 1000 + 0.2)
            down_after, up_after, frames_after = link_bytes(plan["interface"])
            fenu["link"] = {"up": up_after - up_before, "down": down_after - down_before,
                            "frames": frames_after - frames_before}
            rows.append({"server": server, "rtt_ms": rtt, "reference": reference,
                         "fenu": fenu})
        figures = {"rows": rows,
                   "body_bytes": sum(map(len, bodies[:plan["backlog"]])) / plan["backlog"]}
    except FAILURES as e:
        figures = {"error": str(e), "rows": rows}
    finally:
        if redis is not None:
            redis.close()
    return write_figures(run_dir, figures)


if __name__ == "__main__":
    sys.exit(main())
