"""A stand-in for the public web page that the connectivity probe fetches.

It answers every GET with a fixed status, optionally after a delay or with a
redirect, and appends one JSON line per request to --requests so a test can
count the probes that reached it.
"""

import argparse
import json
import time

from plain_http import QuietHandler, serve_on_loopback


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--status", type=int, default=404)
    parser.add_argument("--delay", type=float, default=0.0, help="seconds before answering")
    parser.add_argument("--location", help="Location header to send (use with a 3xx status)")
    parser.add_argument("--requests", required=True, help="file that receives one line per request")
    args = parser.parse_args()

    class Handler(QuietHandler):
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

    serve_on_loopback(args.port, Handler)


if __name__ == "__main__":
    main()
