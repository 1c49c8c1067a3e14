#!/usr/bin/python3
"""The fleet benchmark's journal server: plain HTTP/1.1 behind nginx, 200 to every
POST, and the "uuid" member of each body written as one line to --received.

Usage: fleet_journal.py --port P --received FILE
"""

import argparse
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--received", required=True)
    args = parser.parse_args()
    lock = threading.Lock()
    received = open(args.received, "a", buffering=1)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            try:
                uuid = json.loads(body).get("uuid", "")
            except ValueError:
                uuid = ""
            with lock:
                received.write(f"{uuid or '-'}\n")
            self.send_response(200)
            self.send_header("Content-Length", "3")
            self.end_headers()
            self.wfile.write(b"ok\n")

        def log_message(self, *args):
            pass

    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.request_queue_size = 256
    ThreadingHTTPServer(("127.0.0.1", args.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
