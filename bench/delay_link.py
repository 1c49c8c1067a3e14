#!/usr/bin/python3
"""A link with a round-trip time, as a TCP relay on the namespace's loopback: every
byte is held for half the round trip in each direction, in order, and a
connection's first bytes wait one round trip more, as TCP's handshake would.
The bandwidth is the loopback's; nothing is lost.

Usage: delay_link.py --port P --upstream Q --rtt-ms R --counts FILE

It counts the bytes carried each way (the TCP payload: TLS and HTTP, not the
TCP/IP headers) and the connections, and writes them to FILE as JSON when it
is ended with SIGTERM.
"""

import argparse
import asyncio
import json
import signal
import time

CHUNK = 65536


class Counts:
    def __init__(self):
        self.up = 0  # client to server
        self.down = 0
        self.connections = 0


async def carry(reader, writer, delay, start_at, counts, direction):
    """Relays one direction: each chunk is written `delay` seconds after it arrived, or at
    `start_at` plus `delay` if it came earlier."""
    queue = asyncio.Queue()

    async def deliver():
        loop = asyncio.get_running_loop()
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                try:
                    writer.write_eof()
                except OSError:
                    pass
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(deliver())
    loop = asyncio.get_running_loop()
    try:
        while True:
            data = await reader.read(CHUNK)
            setattr(counts, direction, getattr(counts, direction) + len(data))
            queue.put_nowait((max(loop.time(), start_at) + delay, data or None))
            if not data:
                break
        await sender
    except (ConnectionError, OSError):
        sender.cancel()


async def serve(args, counts):
    delay = args.rtt_ms / 2000.0

    async def handle(client_reader, client_writer):
        counts.connections += 1
        loop = asyncio.get_running_loop()
        handshake_done = loop.time() + 2 * delay
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1",
                                                                         args.upstream)
        except OSError:
            client_writer.close()
            return
        try:
            await asyncio.gather(
                carry(client_reader, server_writer, delay, handshake_done, counts, "up"),
                carry(server_reader, client_writer, delay, handshake_done, counts, "down"))
        finally:
            for w in (client_writer, server_writer):
                w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", args.port)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    async with server:
        await stop.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--rtt-ms", type=float, required=True)
    parser.add_argument("--counts", required=True)
    args = parser.parse_args()
    counts = Counts()
    started = time.monotonic()
    asyncio.run(serve(args, counts))
    with open(args.counts, "w") as out:
        json.dump({"up": counts.up, "down": counts.down, "connections": counts.connections,
                   "seconds": time.monotonic() - started}, out)


if __name__ == "__main__":
    main()
