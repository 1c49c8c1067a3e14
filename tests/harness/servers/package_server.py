"""A stand-in for the server that holds the update packages.

It serves the files of --root for GET and HEAD: the URL path names the file
below the root (a request through a proxy, with the whole URL as its target,
is served the same way). By default it behaves like an ordinary web server:
Content-Length, "Accept-Ranges: bytes", Last-Modified from the file's
modification time, and a single byte range ("bytes=N-" or "bytes=N-M")
answered with 206 and Content-Range (416 when it starts past the end).

--config names a JSON file {"default": {...}, "files": {"/path": {...}}}
whose options (all optional) change that, for every file or for one path:

  accept_ranges   false: no Accept-Ranges header, and a range is ignored (200, whole file)
  honour_range    false: Accept-Ranges is still announced, but a range is ignored (200)
  content_length  false: no Content-Length; the body ends when the connection closes
  rate            send the body at this many bytes per second (0: at once)
  status          answer this status (and a short text body) instead of the file
  cut_at          announce the whole length, send this many body bytes, then close
  stall_at        announce the whole length, send this many body bytes, then nothing more
                  until the client goes
  cut_every       like cut_at, for every answer: each sends at most this many body bytes
  part_cap        a range is answered with a part of at most this many bytes (206, with the
                  Content-Range of the part sent), as a server that caps its answers does
  etag            false: no ETag (by default a strong one from the file's time and size, as
                  nginx makes it); If-Range with another tag or date than the file's gets the
                  whole file (200)
  file            serve this file (a path below the root) for the path instead, so that one
                  path can be a file and the directory of others at once
  busy            {"count": N, "status": S, "retry_after": "V"}: the first N requests for the
                  file are answered S with Retry-After V
  replaced_after_head
                  {"source": PATH, "modified": T}: once the first HEAD for the file is
                  answered (its head still tells of the old file), the file becomes a copy of
                  PATH dated T, as a package published anew between a client's HEAD and GET

One JSON line per request goes to --requests: method, target, Range, If-Range and
User-Agent headers, the status answered, the body bytes sent and the time (seconds
since the epoch).
"""

import argparse
import email.utils
import json
import os
import re
import shutil
import threading
import time
from http import HTTPStatus
from pathlib import Path
from urllib.parse import unquote, urlsplit

from plain_http import QuietHandler, serve_on_loopback

RANGE = re.compile(r"bytes=(\d+)-(\d*)")
PIECE = 4096


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True, type=Path)
    parser.add_argument("--config", type=Path)
    parser.add_argument("--requests", required=True)
    args = parser.parse_args()

    config = json.loads(args.config.read_text()) if args.config else {}
    lock = threading.Lock()
    answered = {}  # path -> requests answered so far
    replaced = set()  # paths whose file replaced_after_head has replaced

    def options_for(path):
        return {**config.get("default", {}), **config.get("files", {}).get(path, {})}

    def record(handler, status, sent=0):
        with lock, open(args.requests, "a") as out:
            out.write(json.dumps({"method": handler.command, "path": handler.path,
                                  "range": handler.headers.get("Range"),
                                  "if_range": handler.headers.get("If-Range"),
                                  "user_agent": handler.headers.get("User-Agent"),
                                  "status": status, "sent": sent, "time": time.time()}) + "\n")

    class Handler(QuietHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.answer(send_body=True)

        def do_HEAD(self):
            self.answer(send_body=False)

        def answer(self, send_body):
            path = unquote(urlsplit(self.path).path)
            options = options_for(path)
            file = (args.root / options.get("file", path.lstrip("/"))).resolve()
            with lock:
                number = answered.get(path, 0)
                answered[path] = number + 1
            busy = options.get("busy")
            if busy and number < busy["count"]:
                self.plain(busy["status"], send_body, {"Retry-After": busy["retry_after"]})
                return
            if options.get("status") is not None:
                self.plain(options["status"], send_body)
                return
            if args.root.resolve() not in file.parents or not file.is_file():
                self.plain(404, send_body)
                return
            content = file.read_bytes()
            modified = file.stat().st_mtime
            last_modified = email.utils.formatdate(modified, usegmt=True)
            etag = (f'"{int(modified):x}-{len(content):x}"' if options.get("etag", True)
                    else None)
            ranges = options.get("accept_ranges", True)
            status, start, end = 200, 0, len(content)
            wanted = RANGE.fullmatch(self.headers.get("Range", ""))
            if_range = self.headers.get("If-Range")
            if if_range is not None and if_range not in (etag, last_modified):
                wanted = None  # the file is no longer the one the client holds a part of
            if wanted and ranges and options.get("honour_range", True):
                start = int(wanted.group(1))
                if wanted.group(2):
                    end = min(end, int(wanted.group(2)) + 1)
                if options.get("part_cap") is not None:
                    end = min(end, start + options["part_cap"])
                if start >= len(content):
                    record(self, 416)
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{len(content)}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = 206
            body = content[start:end]
            cut = options.get("cut_at")
            if options.get("cut_every") is not None:
                cut = options["cut_every"]
            stall = options.get("stall_at")
            sent = len(body[:cut][:stall]) if send_body else 0
            record(self, status, sent)
            replacement = options.get("replaced_after_head")
            if replacement and not send_body:
                with lock:
                    if path not in replaced:
                        replaced.add(path)
                        shutil.copyfile(replacement["source"], file)
                        os.utime(file, (replacement["modified"], replacement["modified"]))
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Last-Modified", last_modified)
            if etag:
                self.send_header("ETag", etag)
            if ranges:
                self.send_header("Accept-Ranges", "bytes")
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(content)}")
            if options.get("content_length", True):
                self.send_header("Content-Length", str(len(body)))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            if not send_body:
                return
            if cut is not None:
                body = body[:cut]
                self.close_connection = True
            self.send_slowly(body if options.get("stall_at") is None else body[:options["stall_at"]],
                             options.get("rate", 0))
            if options.get("stall_at") is not None:
                self.rfile.read(1)  # returns once the client closes the connection
                self.close_connection = True

        def send_slowly(self, body, rate):
            """Sends the body in pieces, keeping to `rate` bytes per second when it is not 0."""
            begun = time.monotonic()
            for offset in range(0, len(body), PIECE):
                if rate:
                    delay = begun + offset / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                self.wfile.write(body[offset:offset + PIECE])
                self.wfile.flush()

        def plain(self, status, send_body, headers=None):
            record(self, status)
            text = f"{status} {HTTPStatus(status).phrase}\n".encode()
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            if send_body:
                self.wfile.write(text)

    serve_on_loopback(args.port, Handler)


if __name__ == "__main__":
    main()
