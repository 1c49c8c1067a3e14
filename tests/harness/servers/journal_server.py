"""A stand-in for the HTTPS journal server.

It records every request whole, as one JSON line in --requests (method, path,
protocol version, headers in the order received, the body's exact bytes in
base64 and a number naming the TLS connection it came over), and then either
answers with --status and --reason (after --delay seconds), or, with
--no-answer, closes the connection without a word. With --hold-first, the
first request gets nothing at all: its connection stays open and silent until
the client gives up on it. --answers gives the first requests answers of their own (a
JSON list of statuses or {"status", "reason", "headers", "delay"} objects, for a proxy's 502,
a 429 with Retry-After or a 307 with a Location, the delay replacing --delay; or
{"interim": "103 Early Hints"}, which sends only that interim head and closes); --sometimes
answers a seeded random share of the later ones with ({"share", "seed", "answers"}). Each
request's line also holds the status it was answered with ("status", null for none) and the
wall-clock time it was received ("time").
"""

import argparse
import base64
import itertools
import json
import random
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# How long a held connection is kept at most, should its client never leave.
HOLD_LIMIT = 600.0


def read_chunked(stream) -> bytes:
    body = b""
    while True:
        size = int(stream.readline().split(b";")[0].strip() or b"0", 16)
        if size == 0:
            while stream.readline() not in (b"\r\n", b"\n", b""):
                pass
            return body
        body += stream.read(size)
        stream.readline()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--requests", required=True, help="file that receives one line per request")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--reason", help="reason phrase of the status line (default: the usual one)")
    parser.add_argument("--no-answer", action="store_true",
                        help="close the connection after reading each request, without answering")
    parser.add_argument("--delay", type=float, default=0.0,
                        help="seconds to wait after recording a request before answering it")
    parser.add_argument("--hold-first", action="store_true",
                        help="send nothing back for the first request and keep its connection "
                        "open until the client closes it; answer the later ones")
    parser.add_argument("--answers", default="[]",
                        help="JSON list: the answers of the first requests, in order")
    parser.add_argument("--sometimes", help='JSON {"share", "seed", "answers"}: a random '
                        "share of the other requests gets one of these answers")
    args = parser.parse_args()
    scripted = [answer if isinstance(answer, dict) else {"status": answer}
                for answer in json.loads(args.answers)]
    sometimes = json.loads(args.sometimes) if args.sometimes else None
    chance = random.Random(sometimes["seed"]) if sometimes else None

    def answer_for(number):
        """The answer of the request with this number (from 1)."""
        if number <= len(scripted):
            return scripted[number - 1]
        if sometimes and chance.random() < sometimes["share"]:
            answer = chance.choice(sometimes["answers"])
            return answer if isinstance(answer, dict) else {"status": answer}
        return {"status": args.status, "reason": args.reason}

    record_lock = threading.Lock()
    connection_numbers = itertools.count(1)
    request_numbers = itertools.count(1)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # The head and the body of an answer go out in two writes; with Nagle's algorithm the
        # second would wait for the client's delayed acknowledgement.
        disable_nagle_algorithm = True

        def setup(self):
            self.connection_number = next(connection_numbers)
            try:
                self.request.do_handshake()
                self.handshake_done = True
            except (OSError, ssl.SSLError):  # the readiness poll connects and leaves at once
                self.handshake_done = False
            super().setup()

        def do_POST(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                body = read_chunked(self.rfile)
            else:
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            entry = {"method": self.command, "path": self.path, "version": self.request_version,
                     "headers": [[name, value] for name, value in self.headers.items()],
                     "body": base64.b64encode(body).decode(), "connection": self.connection_number,
                     "time": time.time()}
            with record_lock, open(args.requests, "a") as record:
                number = next(request_numbers)
                answer = answer_for(number)
                silent = args.no_answer or (args.hold_first and number == 1) or \
                    "interim" in answer
                entry["status"] = None if silent else answer["status"]
                record.write(json.dumps(entry) + "\n")
            if args.hold_first and number == 1:
                self.hold()
                return
            if args.no_answer:
                self.close_connection = True
                return
            time.sleep(answer.get("delay", args.delay))
            if "interim" in answer:
                # An interim head and then nothing: the connection closes before any answer.
                self.wfile.write(f"HTTP/1.1 {answer['interim']}\r\n\r\n".encode())
                self.wfile.flush()
                self.close_connection = True
                return
            text = b"recorded\n"
            self.send_response(answer["status"], answer.get("reason"))
            for name, value in answer.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)

        do_GET = do_PUT = do_POST

        def hold(self):
            """Sends nothing and reads until the client closes the connection."""
            self.close_connection = True
            self.connection.settimeout(HOLD_LIMIT)
            try:
                while self.rfile.read1(4096):
                    pass
            except (OSError, ssl.SSLError):  # the client left abruptly, or never did
                pass

        def handle(self):
            if not self.handshake_done:
                return
            # A client that gave up leaves a broken connection; that is no fault of the server.
            try:
                super().handle()
            except (ConnectionError, ssl.SSLError):
                pass

        def log_message(self, format, *values):
            pass

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    # Each connection's handshake runs in its own thread, so a silent client holds up no other.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    server.serve_forever()


if __name__ == "__main__":
    main()
