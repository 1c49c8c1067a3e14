#!/usr/bin/python3
"""The forwarder benchmark's link side, run inside the sandbox namespace with
redis-server and nginx (an HTTP/1.1-only journal endpoint and one offering
HTTP/2, on ports of their own) already listening on loopback.

Usage: forwarder_link_inside.py PLAN.json   (written by forwarder.py)

For each server and round-trip time, starts the delayed link (delay_link.py)
on the journal endpoint's port 443 in front of that server, then times the
reference that posts one record per round trip (the minimal forwarder) over a
short backlog, and fenu over the backlog of the plan, each from its first
answered record to its last within the plan's window; the link's byte counts
of fenu's run give the bytes per record. Writes the figures to
bench-result.json ({"error": ...} when it could not). Every wait has a
deadline; every process started here is ended before it returns.
"""

import json
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

import forwarder_inside as inside

LINK_PORT = 443
# A record's line once the journal server took it: over HTTP/2 the status has no reason phrase.
TAKEN = re.compile(rb", 200( OK)?, ")


class Link:
    """delay_link.py in front of one server, ended (and its counts read) by `close`."""

    def __init__(self, plan, upstream, rtt_ms, name):
        self.counts = Path.cwd() / f"link-{name}.json"
        self.proc = subprocess.Popen(
            [sys.executable, "-B", plan["link"], "--port", str(LINK_PORT), "--upstream",
             str(upstream), "--rtt-ms", str(rtt_ms), "--counts", str(self.counts)],
            stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + inside.STARTUP_LIMIT
        while not inside_port_open(LINK_PORT):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise inside.BenchError("the delayed link did not start")
            time.sleep(inside.POLL_INTERVAL)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return json.loads(self.counts.read_text()) if self.counts.exists() else None


def inside_port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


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
            raise inside.BenchError(f"minimal_forwarder: {ready}")
        inside.push(redis, plan["minimal_list"], records[:count])
        deadline = time.monotonic() + plan["window_seconds"] + 30
        while len(times) < count:
            line = inside.read_line(proc.stdout, deadline, "line of minimal_forwarder")
            if not line.endswith("200 OK"):
                raise inside.BenchError(f"minimal_forwarder: {line}")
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
                        raise inside.BenchError(f"fenu: a record was not taken: {line!r}")
                    times.append(inside.seconds_of_day(line))
            if not lines:
                fenu._check_running(f"after {len(times)} records")
                time.sleep(inside.POLL_INTERVAL)
    finally:
        fenu.stop()
    if len(times) < 2:
        raise inside.BenchError(f"fenu answered {len(times)} records in {plan['window_seconds']}s")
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
        for server, upstream in plan["servers"].items():
            for rtt in plan["rtts_ms"]:
                name = f"{re.sub(r'[^a-z0-9]+', '-', server.lower())}-{rtt}ms"
                link = Link(plan, upstream, rtt, f"reference-{name}")
                try:
                    reference = run_reference(plan, redis, records, bodies,
                                              reference_count(plan, rtt), run_dir, name)
                finally:
                    link.close()
                link = Link(plan, upstream, rtt, f"fenu-{name}")
                try:
                    fenu = run_fenu(plan, redis, records, run_dir, name)
                finally:
                    fenu_link = link.close()
                fenu["link"] = fenu_link
                rows.append({"server": server, "rtt_ms": rtt, "reference": reference,
                             "fenu": fenu})
        figures = {"rows": rows,
                   "body_bytes": sum(map(len, bodies[:plan["backlog"]])) / plan["backlog"]}
    except (inside.BenchError, OSError, subprocess.SubprocessError, ValueError) as e:
        figures = {"error": str(e), "rows": rows}
    finally:
        if redis is not None:
            redis.close()
    (run_dir / "bench-result.json").write_text(json.dumps(figures, indent=2))
    return 1 if "error" in figures else 0


if __name__ == "__main__":
    sys.exit(main())
