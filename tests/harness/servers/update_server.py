"""A stand-in for the update server: answers requests from a script, in order.

The script (JSON) holds a list of answers; request N gets answer N, and the
last answer repeats for every later request. Whatever the path, the next
answer is taken, so a redirect and the request that follows it use two
answers. An answer is an object with these members, all optional:

  status     HTTP status (default 200)
  body_file  file whose bytes are the body (default: empty body)
  location   value of a Location header
  hang_up    true: close the connection without sending anything
  cut_at     announce the whole body's length but send only this many bytes, then close
  stall      true: read the request, then send nothing until the client goes
  drip_every send a head announcing a 4096-byte body, then one byte every this many seconds
  flood      send status 200 and a body of this many blanks, as fast as the client takes
             them, then close; the head announces the length unless announce is false
  announce   with flood: false sends no Content-Length, so only the closed connection
             would end the body

One JSON line per request goes to --requests: its number, method, path, Host
header and the time it arrived (seconds since the epoch). One JSON line per
flood goes to --floods once it ends: the request number and the body bytes the
client took before it went (the kernel's buffers included).
"""

import argparse
import json
import threading
import time
from pathlib import Path

from plain_http import QuietHandler, serve_on_loopback


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--script", required=True, type=Path)
    parser.add_argument("--requests", required=True)
    parser.add_argument("--floods")
    args = parser.parse_args()

    answers = json.loads(args.script.read_text())["answers"]
    if not answers:
        raise SystemExit("the script holds no answer")
    counter = {"next": 0}
    lock = threading.Lock()

    def take(handler):
        with lock:
            number = counter["next"]
            counter["next"] += 1
            with open(args.requests, "a") as record:
                record.write(json.dumps({"number": number, "method": handler.command,
                                         "path": handler.path,
                                         "host": handler.headers.get("Host"),
                                         "time": time.time()}) + "\n")
        return number, answers[min(number, len(answers) - 1)]

    class Handler(QuietHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            number, answer = take(self)
            if answer.get("hang_up"):
                self.close_connection = True
                return
            if answer.get("stall"):
                self.rfile.read(1)  # returns once the client closes the connection
                self.close_connection = True
                return
            if answer.get("drip_every"):
                self.drip(answer["drip_every"])
                return
            if answer.get("flood") is not None:
                self.flood(number, answer["flood"], answer.get("announce", True))
                return
            body = b""
            if answer.get("body_file"):
                body = (args.script.parent / answer["body_file"]).read_bytes()
            self.send_response(answer.get("status", 200))
            if answer.get("location"):
                self.send_header("Location", answer["location"])
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            cut_at = answer.get("cut_at")
            if cut_at is not None:
                self.wfile.write(body[:cut_at])
                self.wfile.flush()
                self.close_connection = True
                return
            self.wfile.write(body)

        def drip(self, every):
            self.send_response(200)
            self.send_header("Content-Length", "4096")
            self.end_headers()
            self.wfile.flush()
            for _ in range(4096):  # bounded: the body ends after its announced length
                time.sleep(every)
                self.wfile.write(b" ")
                self.wfile.flush()
            self.close_connection = True

        def flood(self, number, size, announce):
            self.send_response(200)
            if announce:
                self.send_header("Content-Length", str(size))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            piece = b" " * 65536
            taken = 0
            try:
                while taken < size:  # bounded by the size
                    self.wfile.write(piece[:size - taken])
                    self.wfile.flush()
                    taken += min(len(piece), size - taken)
            except OSError:
                pass  # the client went
            if args.floods:
                with lock, open(args.floods, "a") as record:
                    record.write(json.dumps({"number": number, "taken": taken}) + "\n")

    serve_on_loopback(args.port, Handler)


if __name__ == "__main__":
    main()
