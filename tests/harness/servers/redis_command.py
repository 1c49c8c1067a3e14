"""Sends commands to the Redis server in the sandbox over one connection and
prints each reply as a line of JSON.

  redis_command.py [--port 6379] [--wait SECONDS] ARG... [";" ARG...]...

A ";" argument separates two commands. An ARG written "@PATH" stands for the
exact bytes of the file PATH, so records that are binary, not UTF-8 or a
megabyte long reach the list unchanged. With --wait, a server that does not
accept connections yet is tried again until the time is up. An error reply
ends with status 1, without sending the commands after it.
"""

import argparse
import base64
import json
import socket
import sys
import time
from pathlib import Path


def encode(args: list[bytes]) -> bytes:
    parts = [b"*%d\r\n" % len(args)]
    for arg in args:
        parts += [b"$%d\r\n" % len(arg), arg, b"\r\n"]
    return b"".join(parts)


def read_reply(stream):
    line = stream.readline()
    if not line.endswith(b"\r\n"):
        raise ConnectionError(f"connection closed in a reply: {line!r}")
    kind, rest = line[:1], line[1:-2]
    if kind == b"+":
        return rest.decode()
    if kind == b"-":
        raise RuntimeError(rest.decode(errors="replace"))
    if kind == b":":
        return int(rest)
    if kind == b"$":
        size = int(rest)
        if size < 0:
            return None
        data = stream.read(size + 2)[:-2]
        try:
            return data.decode()
        except UnicodeDecodeError:
            return {"base64": base64.b64encode(data).decode()}
    if kind == b"*":
        size = int(rest)
        return None if size < 0 else [read_reply(stream) for _ in range(size)]
    raise ConnectionError(f"unexpected reply: {line!r}")


def connect(port: int, wait: float) -> socket.socket:
    deadline = time.monotonic() + wait
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10)
        except ConnectionRefusedError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.02)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=6379)
    parser.add_argument("--wait", type=float, default=0.0)
    parser.add_argument("args", nargs="+")
    options = parser.parse_args()
    commands = [[]]
    for arg in options.args:
        if arg == ";":
            commands.append([])
        else:
            commands[-1].append(Path(arg[1:]).read_bytes() if arg.startswith("@") else arg.encode())
    with connect(options.port, options.wait) as connection:
        replies = connection.makefile("rb")
        for command in filter(None, commands):
            connection.sendall(encode(command))
            try:
                print(json.dumps(read_reply(replies)))
            except RuntimeError as error:
                print(f"error reply: {error}", file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
