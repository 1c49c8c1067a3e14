"""What the plain-HTTP stand-in servers share: a handler that takes a client's early
hang-up calmly and logs nothing (each server records its requests itself), and a
threaded server on loopback."""

from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietHandler(BaseHTTPRequestHandler):
    def handle(self):
        # A client that stops reading or gives up on an answer leaves a broken pipe; that is
        # expected of the programs under test.
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, format, *arguments):
        pass  # the request record says it all


def serve_on_loopback(port: int, handler: type[QuietHandler]) -> None:
    """Serves until killed, one thread per connection."""
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    server.serve_forever()
