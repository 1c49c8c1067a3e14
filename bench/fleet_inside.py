#!/usr/bin/python3
"""The fleet benchmark's measuring side, run inside the sandbox namespace with
redis-server and the probe page already listening on loopback.

Usage: fleet_inside.py PLAN.json   (written by fleet.py)

For each jitter rule of the plan: fills every device's queue with its backlog
while the journal endpoint (nginx in front of fleet_journal.py) is down, starts
the devices (fleet_device, one process each), starts nginx after the outage
and samples once a second, until every queue and in-flight list is empty or
the drain limit has passed: the records the devices still hold and the
connection attempts to the endpoint (an nftables counter of SYNs). Then reads
nginx's access log (the answers by status and time) and the journal server's
record of the bodies it took, and writes the figures to bench-result.json
({"error": ...} when it could not). Every process started here is ended here,
by its id.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

import forwarder_inside as inside
from measuring import BenchError, FAILURES, write_figures

SAMPLE_INTERVAL = 1.0
START_LIMIT = 30.0
NFT_TABLE = "velto_fleet"


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def start(argv, log, port=None):
    """Starts a server and waits until it listens on `port`."""
    with open(log, "ab") as out:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)
    deadline = time.monotonic() + START_LIMIT
    while port is not None and not port_open(port):
        if proc.poll() is not None or time.monotonic() > deadline:
            end(proc)
            raise BenchError(f"{argv[0]} did not listen on port {port}; see {log}")
        time.sleep(0.02)
    return proc


def end(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def nft(*args):
    done = subprocess.run(["nft", *args], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise BenchError(f"nft {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


def count_syns(port):
    nft("add", "table", "inet", NFT_TABLE)
    nft("add", "chain", "inet", NFT_TABLE, "out",
        "{ type filter hook output priority 0 ; policy accept ; }")
    nft("add", "rule", "inet", NFT_TABLE, "out", "tcp", "dport", str(port), "tcp", "flags", "&",
        "(syn|ack)", "==", "syn", "counter")


def syns():
    listing = json.loads(nft("-j", "list", "chain", "inet", NFT_TABLE, "out"))
    for item in listing["nftables"]:
        for expression in item.get("rule", {}).get("expr", []):
            if "counter" in expression:
                return expression["counter"]["packets"]
    raise BenchError("no SYN counter in the nftables chain")


class Redis(inside.Redis):
    def lengths(self, names):
        """LLEN of every list, pipelined."""
        parts = []
        for name in names:
            data = name.encode()
            parts.append(b"*2\r\n$4\r\nLLEN\r\n$%d\r\n%s\r\n" % (len(data), data))
        self.sock.sendall(b"".join(parts))
        total = 0
        for _ in names:
            line = self.replies.readline()
            if not line.startswith(b":"):
                raise BenchError(f"redis LLEN: {line[:200]!r}")
            total += int(line[1:])
        return total


def run_rule(plan, rule, redis, records, run_dir):
    n, backlog = plan["devices"], plan["backlog"]
    queues = [f"fleet-{i}" for i in range(n)]
    lists = queues + [f"{q}:inflight" for q in queues]
    redis.command("FLUSHALL")
    received_path = run_dir / f"received-{rule}.txt"
    access_log = run_dir / f"access-{rule}.log"
    for path in (received_path, access_log):
        path.unlink(missing_ok=True)
    for i, queue in enumerate(queues):
        inside.push(redis, queue, records[i * backlog:(i + 1) * backlog])
    backend = start([sys.executable, "-B", plan["journal"], "--port", str(plan["backend_port"]),
                     "--received", str(received_path)], run_dir / "fleet-journal.log",
                    plan["backend_port"])
    devices, front = [], None
    samples = []
    syns_before = syns()
    try:
        with open(run_dir / f"devices-{rule}.stderr", "ab") as err:
            for i, queue in enumerate(queues):
                devices.append(subprocess.Popen(
                    [plan["device"], queue, rule, str(plan["seed"] * 100_003 + i)],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err))
        wall_start, started = time.time(), time.monotonic()
        recovered = None
        emptied = None
        limit = plan["outage_seconds"] + plan["drain_limit_seconds"]
        next_sample = started
        while time.monotonic() - started < limit:
            now = time.monotonic()
            if recovered is None and now - started >= plan["outage_seconds"]:
                front = start(["nginx", "-p", f"{run_dir}/", "-c", plan["nginx_conf"]],
                              run_dir / f"nginx-{rule}.out", plan["front_port"])
                recovered = time.monotonic() - started
            held = redis.lengths(lists)
            samples.append({"t": now - started, "backlog": held, "syns": syns() - syns_before})
            if recovered is not None and held == 0:
                emptied = time.monotonic() - started
                break
            gone = [d for d in devices if d.poll() is not None]
            if gone:
                raise BenchError(f"{len(gone)} devices ended (status {gone[0].returncode}); "
                                 f"see devices-{rule}.stderr")
            next_sample += SAMPLE_INTERVAL
            time.sleep(max(0.0, next_sample - time.monotonic()))
    finally:
        for d in devices:
            if d.poll() is None:
                d.terminate()
        for d in devices:
            try:
                d.wait(timeout=10)
            except subprocess.TimeoutExpired:
                d.kill()
                d.wait()
        if front is not None:
            end(front, signal.SIGQUIT)
        end(backend)
    if (run_dir / "fleet-access.log").exists():
        os.replace(run_dir / "fleet-access.log", access_log)
    answers = []
    if access_log.exists():
        for line in access_log.read_text().splitlines():
            stamp, status = line.split()[:2]
            answers.append([float(stamp) - wall_start, int(status)])
    received = received_path.read_text().splitlines() if received_path.exists() else []
    pushed = set(json.loads(r)["uuid"] for r in records[:n * backlog])
    taken = Counter(u for u in received if u in pushed)
    return {"rule": rule, "recovered": recovered, "emptied": emptied, "samples": samples,
            "answers": answers, "pushed": len(pushed), "received": len(received),
            "distinct": len(taken), "lost": len(pushed) - len(taken),
            "repeats": sum(taken.values()) - len(taken)}


def main():
    plan = json.loads(Path(sys.argv[1]).read_text())
    run_dir = Path.cwd()
    records = Path(plan["records"]).read_bytes().splitlines()
    redis = None
    results = []
    try:
        count_syns(plan["front_port"])
        redis = Redis(plan["redis_port"])
        for rule in plan["rules"]:
            results.append(run_rule(plan, rule, redis, records, run_dir))
        figures = {"rules": results}
    except FAILURES as e:
        figures = {"error": str(e), "rules": results}
    finally:
        if redis is not None:
            redis.close()
    return write_figures(run_dir, figures)


if __name__ == "__main__":
    sys.exit(main())
