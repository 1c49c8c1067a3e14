"""Measures an emulated link (tests/harness/link.py) from the device's side.

  link_probe.py serve --port P       TCP: a line "ping" is answered "pong"; "sink N" reads N
                                     bytes and answers "done". UDP: every datagram echoed.
  link_probe.py rtt --host H --port P [--count N]
  link_probe.py loss --host H --port P [--count N]
  link_probe.py throughput --host H --port P --bytes N
  link_probe.py black-hole --host H --port P -- COMMAND...
  link_probe.py down --host H --port P --seconds S -- COMMAND...

Each client prints one line of JSON and ends with status 0 when it could measure; the test
judges the figures. Every wait is bounded.
"""

import argparse
import json
import os
import socket
import socketserver
import statistics
import subprocess
import sys
import threading
import time

ANSWER_TIMEOUT = 10.0


class Lines(socketserver.StreamRequestHandler):
    def handle(self):
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for line in self.rfile:
            words = line.split()
            if words == [b"ping"]:
                self.wfile.write(b"pong\n")
            elif len(words) == 2 and words[0] == b"sink":
                left = int(words[1])
                while left > 0:
                    chunk = self.rfile.read(min(left, 1 << 16))
                    if not chunk:
                        return
                    left -= len(chunk)
                self.wfile.write(b"done\n")


class Tcp(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def serve(port):
    tcp = Tcp(("127.0.0.1", port), Lines)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))

    def echo():
        while True:
            data, peer = udp.recvfrom(2048)
            udp.sendto(data, peer)

    threading.Thread(target=echo, daemon=True).start()
    tcp.serve_forever()


def connect(host, port, timeout=ANSWER_TIMEOUT):
    sock = socket.create_connection((host, port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock, sock.makefile("rb")


def ping(sock, reader):
    """One round trip on an open connection, in seconds."""
    begun = time.monotonic()
    sock.sendall(b"ping\n")
    if reader.readline() != b"pong\n":
        raise OSError("the probe server did not answer pong")
    return time.monotonic() - begun


def rtt(args):
    sock, reader = connect(args.host, args.port)
    ping(sock, reader)  # the first may wait for neighbour discovery
    times = [ping(sock, reader) * 1000 for _ in range(args.count)]
    sock.close()
    return {"median_ms": statistics.median(times), "min_ms": min(times), "max_ms": max(times)}


def loss(args):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.connect((args.host, args.port))
    udp.settimeout(0.01)
    answered = set()
    for number in range(args.count):
        udp.send(b"%d" % number)
        try:
            while True:
                answered.add(int(udp.recv(64)))
        except (socket.timeout, ConnectionRefusedError):
            pass
    deadline = time.monotonic() + 3.0
    udp.settimeout(0.2)
    while time.monotonic() < deadline and len(answered) < args.count:
        try:
            answered.add(int(udp.recv(64)))
        except socket.timeout:
            break
    return {"sent": args.count, "answered": len(answered),
            "round_trip_loss": 1 - len(answered) / args.count}


def link_cpu_seconds():
    """Processor time used so far by the link's processes (this run's PID namespace)."""
    total = 0.0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)
        except OSError:
            continue
        if fields[0].split("(", 1)[1] in ("vde_switch", "wirefilter"):
            values = fields[1].split()
            total += (int(values[11]) + int(values[12])) / os.sysconf("SC_CLK_TCK")
    return total


def throughput(args):
    sock, reader = connect(args.host, args.port)
    block = b"x" * (1 << 16)
    cpu = link_cpu_seconds()
    begun = time.monotonic()
    sock.sendall(b"sink %d\n" % args.bytes)
    left = args.bytes
    while left > 0:
        left -= sock.send(block[:min(left, len(block))])
    if reader.readline() != b"done\n":
        raise OSError("the probe server did not take the bytes")
    took = time.monotonic() - begun
    sock.close()
    return {"bytes": args.bytes, "seconds": took, "bytes_per_second": args.bytes / took,
            "link_cpu_share": (link_cpu_seconds() - cpu) / took}


def answered_within(sock, reader, seconds):
    sock.settimeout(seconds)
    try:
        ping(sock, reader)
        return True
    except OSError:
        return False


def black_hole(args):
    old, old_reader = connect(args.host, args.port)
    before = answered_within(old, old_reader, 2.0)
    subprocess.run(args.command, check=True, timeout=30)
    after = answered_within(old, old_reader, 2.0)
    new, new_reader = connect(args.host, args.port, timeout=2.0)
    fresh = answered_within(new, new_reader, 2.0)
    return {"old_before": before, "old_after": after, "new_after": fresh}


def connects_within(args, seconds):
    try:
        sock, reader = connect(args.host, args.port, timeout=seconds)
    except OSError:
        return False
    with sock:
        return answered_within(sock, reader, seconds)


def down(args):
    held, held_reader = connect(args.host, args.port)
    begun = time.monotonic()
    subprocess.run(args.command, check=True, timeout=30)
    during = connects_within(args, 0.5)
    # Bounded: the link must come back within the asked time and a margin.
    back = None
    while time.monotonic() - begun < args.seconds + 5.0:
        if connects_within(args, 0.3):
            back = time.monotonic() - begun
            break
    held_after = answered_within(held, held_reader, 5.0)
    return {"connects_while_down": during, "back_after": back, "held_connection_survives":
            held_after}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["serve", "rtt", "loss", "throughput", "black-hole",
                                         "down"])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--bytes", type=int, default=1 << 20)
    parser.add_argument("--seconds", type=float, default=1.0)
    argv = sys.argv[1:]
    then = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[:then])
    args.command = argv[then + 1:]
    if args.mode == "serve":
        serve(args.port)
        return 0
    measure = {"rtt": rtt, "loss": loss, "throughput": throughput, "black-hole": black_hole,
               "down": down}[args.mode]
    print(json.dumps(measure(args)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
