#!/usr/bin/python3
"""The forwarder benchmark's measuring side, run inside the sandbox namespace
with redis-server and nginx already listening on loopback.

Usage: forwarder_inside.py PLAN.json   (written by forwarder.py)

Starts fenu, feeds its list, counts its digest lines, reads its CPU time and
peak memory from /proc, runs the references (the minimal forwarder on a list of
its own, taking records as fenu does and with a bare BLPOP, the ceiling client
from memory), times the drain of a backlog after an outage of the journal
endpoint, and writes the figures to bench-result.json in the working directory
({"error": ...} when it could not).
Every wait has a deadline; fenu and each reference are ended before this
script returns.
"""

import http.client
import json
import os
import re
import select
import socket
import subprocess
import sys
import time
from pathlib import Path

from measuring import BenchError, FAILURES, write_figures

STARTUP_LIMIT = 30.0
POLL_INTERVAL = 0.01
PUSH_BATCH = 25_000
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
QUEUE_LINE = re.compile(rb"INFO MQTT QUEUE\s*: (\S+)")
REPORT_VALUE = re.compile(rb"###  (CONNECT FLAG|MQTTHTTP)\s*: (\S*)")
# A record's line starts with its cal_yn in brackets; the benchmark's records all carry "1".
DIGEST_START = b"[1]"
DELIVERED = b", 200 OK, "
KEPT = b"WARN JOURNAL KEPT"
# The digest line's time of day, after the answer: ", hh:mm:ss.ffff, <elapsed>".
TIME_OF_DAY = re.compile(rb", (\d\d):(\d\d):(\d\d\.\d{4}), [^,]*$")


class Redis:
    """Just enough of the Redis protocol to fill and inspect a list."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.replies = self.sock.makefile("rb")

    def command(self, *args):
        parts = [b"*%d\r\n" % len(args)]
        for arg in args:
            data = arg if isinstance(arg, bytes) else str(arg).encode()
            parts += [b"$%d\r\n" % len(data), data, b"\r\n"]
        self.sock.sendall(b"".join(parts))
        line = self.replies.readline()
        kind, rest = line[:1], line[1:].rstrip(b"\r\n")
        if kind == b":":
            return int(rest)
        if kind == b"+":
            return rest.decode()
        raise BenchError(f"redis {args[0]}: unexpected reply {line[:200]!r}")

    def close(self):
        self.replies.close()
        self.sock.close()


class Forwarder:
    """A running fenu, its output read as it grows."""

    def __init__(self, argv, run_dir):
        self.out_path = run_dir / "fenu.stdout"
        with open(self.out_path, "wb") as out, open(run_dir / "fenu.stderr", "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.reader = open(self.out_path, "rb")
        self.partial = b""
        self.digests = 0
        self.delivered = 0
        self.first_failure = None
        self.head = []  # lines up to the queue line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.close()

    def _new_lines(self):
        data = self.reader.read()
        if not data:
            return []
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        return lines

    def _check_running(self, what):
        if self.proc.poll() is not None:
            raise BenchError(f"fenu ended with status {self.proc.returncode} {what}; "
                             f"its output: {self.out_path.read_bytes()[-2000:]!r}")

    def wait_for_queue(self):
        """Waits for the queue line; returns the list name. Fails when uploads are off."""
        deadline = time.monotonic() + STARTUP_LIMIT
        while True:
            for line in self._new_lines():
                self.head.append(line)
                found = QUEUE_LINE.search(line)
                if found:
                    values = dict(m.groups() for m in map(REPORT_VALUE.search, self.head) if m)
                    if values != {b"CONNECT FLAG": b"1", b"MQTTHTTP": b"1"}:
                        raise BenchError(f"fenu would not upload: {values}")
                    return found.group(1).decode()
            self._check_running("during start-up")
            if time.monotonic() > deadline:
                raise BenchError(f"fenu printed no queue line within {STARTUP_LIMIT}s")
            time.sleep(POLL_INTERVAL)

    def wait_for_digests(self, target, limit):
        """Waits until `target` records have their complete line; fails at `limit` seconds."""
        deadline = time.monotonic() + limit
        while self.digests < target:
            lines = self._new_lines()
            for line in lines:
                if not line.startswith(DIGEST_START):
                    continue
                self.digests += 1
                if DELIVERED in line:
                    self.delivered += 1
                elif self.first_failure is None:
                    self.first_failure = line.decode(errors="replace")
            if lines:
                continue
            self._check_running(f"after {self.digests} records")
            if time.monotonic() > deadline:
                raise BenchError(f"only {self.digests} of {target} records forwarded "
                                 f"within {limit:.0f}s")
            time.sleep(POLL_INTERVAL)
        if self.delivered != self.digests:
            raise BenchError(f"{self.digests - self.delivered} records were not delivered, "
                             f"the first: {self.first_failure}")

    def wait_for_lines(self, marker, target, limit):
        """Waits until `target` more lines holding `marker` have come; returns them. Lines
        of every other kind are passed over, and left out of the digest counts."""
        deadline = time.monotonic() + limit
        found = []
        while len(found) < target:
            lines = self._new_lines()
            found += [line for line in lines if marker in line]
            if lines:
                continue
            self._check_running(f"after {len(found)} lines with {marker!r}")
            if time.monotonic() > deadline:
                raise BenchError(f"only {len(found)} of {target} lines with {marker!r} "
                                 f"within {limit:.0f}s")
            time.sleep(POLL_INTERVAL)
        return found

    def proc_status(self, field):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            name, _, value = line.partition(":")
            if name == field:
                return int(value.split()[0])
        raise BenchError(f"no {field} in /proc/{self.proc.pid}/status")

    def cpu_ticks(self):
        stat = Path(f"/proc/{self.proc.pid}/stat").read_text()
        fields = stat[stat.rindex(")") + 2:].split()
        return int(fields[11]) + int(fields[12])  # utime and stime


def nginx_counts(port):
    """(accepted connections, requests) of nginx so far, this query included."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", "/status")
        text = connection.getresponse().read().decode()
    finally:
        connection.close()
    numbers = text.splitlines()[2].split()
    return int(numbers[0]), int(numbers[2])


def push(redis, queue, records):
    for start in range(0, len(records), PUSH_BATCH):
        redis.command("RPUSH", queue, *records[start:start + PUSH_BATCH])


# The functions whose instructions are counted under --callgrind: each program's record loop,
# for fenu the stream's whole loop (takes, record steps, posts and lines), as for the others.
COUNTED = {"fenu": ["velto::JournalStream::run*"],
           "minimal": ["(anonymous namespace)::forwardAll*"],
           "minimal_pop": ["(anonymous namespace)::forwardAll*"],
           "ceiling": ["(anonymous namespace)::postAll*"]}


def wrapper(plan, name):
    """The command prefix that runs one of the programs: the emulator, or callgrind."""
    if not plan["callgrind"]:
        return plan["emulator"]
    return [*plan["emulator"], "valgrind", "-q", "--tool=callgrind", "--collect-atstart=no",
            *(f"--toggle-collect={function}" for function in COUNTED[name]),
            f"--callgrind-out-file={Path.cwd() / f'callgrind.{name}.%p'}"]


def counted_instructions(name):
    """Instructions callgrind counted in the program's runs so far, by run."""
    counts = []
    for path in sorted(Path.cwd().glob(f"callgrind.{name}.*")):
        for line in path.read_text(errors="replace").splitlines():
            if line.startswith(("summary:", "totals:")):
                counts.append(int(line.split()[1]))
                break
    return counts


def run_ceiling(plan):
    limit = 30 + plan["count"] / plan["slowest_rate"]
    done = subprocess.run([*wrapper(plan, "ceiling"), plan["ceiling"], plan["journal_url"],
                           plan["bodies"]],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=limit)
    if done.returncode != 0:
        raise BenchError(f"post_ceiling failed ({done.returncode}): {done.stderr.strip()}")
    figures = json.loads(done.stdout)
    if figures["posts"] != plan["count"] or figures["connections"] != 1:
        raise BenchError(f"post_ceiling: {figures}")
    return {"rate": figures["posts"] / figures["seconds"],
            "cpu_us": figures["cpu_seconds"] / figures["posts"] * 1e6}


def read_line(stream, deadline, what):
    """One line of a pipe, waited for until the monotonic deadline."""
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise BenchError(f"no {what} within the time allowed")
        byte = os.read(stream.fileno(), 1)
        if not byte:
            raise BenchError(f"the pipe closed before {what}; got {line!r}")
        line += byte
    return line.decode(errors="replace").strip()


def run_minimal(plan, redis, records, run_dir, name):
    """Times the minimal forwarder over the records, pushed at once to its own list: `name`
    "minimal" takes them as fenu does, "minimal_pop" with a bare BLPOP."""
    count = len(records)
    limit = 30 + count / plan["slowest_rate"]
    argv = [*wrapper(plan, name), plan["minimal"], plan["journal_url"], plan["bodies"],
            str(plan["redis_port"]), plan["minimal_list"],
            "pop" if name == "minimal_pop" else "move"]
    with open(run_dir / f"{name}.stdout", "wb") as out:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.PIPE)
    try:
        ready = read_line(proc.stderr, time.monotonic() + STARTUP_LIMIT, "ready line")
        if ready != "ready":
            raise BenchError(f"minimal_forwarder: {ready}")
        started = time.monotonic()
        push(redis, plan["minimal_list"], records)
        summary = read_line(proc.stderr, started + limit, "summary of minimal_forwarder")
        elapsed = time.monotonic() - started
        proc.wait(timeout=STARTUP_LIMIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
    if proc.returncode != 0 or not summary.startswith("{"):
        raise BenchError(f"minimal_forwarder failed ({proc.returncode}): {summary}")
    figures = json.loads(summary)
    if figures["posts"] != count or figures["connections"] != 1:
        raise BenchError(f"minimal_forwarder: {figures}")
    return {"rate": count / elapsed, "cpu_us": figures["cpu_seconds"] / count * 1e6}


def forward_batch(plan, fenu, redis, queue, records):
    """Pushes the records at once and times fenu until all of them were answered."""
    count = len(records)
    accepted, requests = nginx_counts(plan["status_port"])
    ticks = fenu.cpu_ticks()
    started = time.monotonic()
    push(redis, queue, records)
    fenu.wait_for_digests(fenu.digests + count, 30 + count / plan["slowest_rate"])
    elapsed = time.monotonic() - started
    ticks = fenu.cpu_ticks() - ticks
    accepted_after, requests_after = nginx_counts(plan["status_port"])
    # The second query is counted in both figures.
    connections, posts = accepted_after - accepted - 1, requests_after - requests - 1
    if posts != count:
        raise BenchError(f"nginx answered {posts} posts of fenu, not {count}")
    return {"rate": count / elapsed, "cpu_us": ticks / TICKS_PER_SECOND / count * 1e6,
            "new_connections": connections}


def measure_rate(plan, fenu, redis, queue, records, run_dir):
    # The references and the forwarder take turns, so that a change in the machine's load
    # between rounds affects every side of a round's ratios alike.
    rounds = []
    for _ in range(plan["rounds"]):
        rounds.append({"ceiling": run_ceiling(plan),
                       "minimal": run_minimal(plan, redis, records, run_dir, "minimal"),
                       "minimal_pop": run_minimal(plan, redis, records, run_dir, "minimal_pop"),
                       "fenu": forward_batch(plan, fenu, redis, queue, records)})

    idle_ticks = fenu.cpu_ticks()
    idle_wakeups = fenu.proc_status("voluntary_ctxt_switches")
    time.sleep(plan["idle_seconds"])
    idle_ticks = fenu.cpu_ticks() - idle_ticks
    idle_wakeups = fenu.proc_status("voluntary_ctxt_switches") - idle_wakeups
    drain = None if plan["callgrind"] else measure_drain(plan, fenu, redis, queue, records)
    return {
        "drain": drain,
        "count": len(records),
        "record_bytes": sum(len(r) for r in records),
        "body_bytes": Path(plan["bodies"]).stat().st_size - len(records),
        "rounds": rounds,
        "idle": {"seconds": plan["idle_seconds"], "cpu_ms": idle_ticks / TICKS_PER_SECOND * 1e3,
                 "wakeups": idle_wakeups},
    }


def seconds_of_day(line):
    found = TIME_OF_DAY.search(line)
    if not found:
        raise BenchError(f"no time of day in {line[-80:]!r}")
    hours, minutes, rest = found.groups()
    return int(hours) * 3600 + int(minutes) * 60 + float(rest)


def measure_drain(plan, fenu, redis, queue, records):
    """The journal endpoint stops answering (nginx closes each connection without a word),
    a backlog of records arrives, and fenu keeps the first; once the endpoint answers again,
    the rate from the first delivered record to the last, by the digest lines' times."""
    count = min(plan["drain_records"], len(records))
    down = Path(plan["journal_down_flag"])
    down.touch()
    try:
        push(redis, queue, records[:count])
        fenu.wait_for_lines(KEPT, 1, 30)
    finally:
        down.unlink()
    delivered = fenu.wait_for_lines(DELIVERED, count, 60 + count / plan["slowest_rate"])
    if redis.command("LLEN", queue) != 0:
        raise BenchError(f"the list {queue} is not empty after the drain")
    span = (seconds_of_day(delivered[-1]) - seconds_of_day(delivered[0])) % 86_400
    return {"count": count, "seconds": span, "rate": (count - 1) / span if span else None}


def measure_rss(plan, fenu, redis, queue, records, run_dir):
    first = plan["rss_first"]
    push(redis, queue, records[:first])
    fenu.wait_for_digests(first, 30 + first / plan["slowest_rate"])
    hwm_first = fenu.proc_status("VmHWM")
    started = time.monotonic()
    push(redis, queue, records[first:])
    fenu.wait_for_digests(len(records), 30 + len(records) / plan["slowest_rate"])
    rate = (len(records) - first) / (time.monotonic() - started)
    return {"count": len(records), "rss_first": first, "hwm_first_kib": hwm_first,
            "hwm_total_kib": fenu.proc_status("VmHWM"), "rate": rate}


def main():
    plan = json.loads(Path(sys.argv[1]).read_text())
    run_dir = Path.cwd()
    records = Path(plan["records"]).read_bytes().splitlines()[:plan["count"]]
    fenu = redis = None
    try:
        redis = Redis(plan["redis_port"])
        fenu = Forwarder([*wrapper(plan, "fenu"), plan["fenu"]], run_dir)
        queue = fenu.wait_for_queue()
        for name in (queue, plan["minimal_list"]):
            if redis.command("LLEN", name) != 0:
                raise BenchError(f"the list {name} is not empty at start")
        measure = {"rss": measure_rss, "rate": measure_rate, "callgrind": measure_rate}
        figures = measure[plan["mode"]](plan, fenu, redis, queue, records, run_dir)
    except FAILURES as e:
        figures = {"error": str(e)}
    finally:
        if fenu is not None:
            fenu.stop()
        if redis is not None:
            redis.close()
    if plan["callgrind"] and "error" not in figures:
        # fenu's counts are written when it ends.
        figures["instructions"] = {name: counted_instructions(name) for name in COUNTED}
    return write_figures(run_dir, figures)


if __name__ == "__main__":
    sys.exit(main())
