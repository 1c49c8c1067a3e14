"""A stand-in for the public web page that the connectivity probe fetches.

It answers every GET with a fixed status, optionally after a delay or with a
redirect, and appends one JSON line per request to --requests so a test can
count the probes that reached it.
"""

import argparse
import json
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--status", type=int, default=404)
    parser.add_argument("--delay", type=float, default=0.0, help="seconds before answering")
    parser.add_argument("--location", help="Location header to send (use with a 3xx status)")
    parser.add_argument("--requests", required=True, help="file that receives one line per request")
    args = parser.parse_args()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            with open(args.requests, "a") as record:
                record.write(json.dumps({"method": self.command, "path": self.path,
                                         "host": self.headers.get("Host")}) + "\n")
            time.sleep(args.delay)
            body = b"probe page\n"
            self.send_response(args.status)
            if args.location:
                self.send_header("Location", args.location)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def handle(self):
            # A client that gave up during the delay leaves a broken pipe; that is expected.
            try:
                super().handle()
            except (BrokenPipeError, ConnectionResetError):
                pass

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
