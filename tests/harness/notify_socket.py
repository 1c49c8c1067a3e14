"""A stand-in for the service manager's notification socket: a datagram socket bound in a
short temporary directory (a socket's path is limited to 107 bytes), whose messages a thread
collects with the time each arrived. Hand `address` to a program as NOTIFY_SOCKET."""

from __future__ import annotations

import shutil
import socket
import tempfile
import threading
import time
from pathlib import Path


class NotifySocket:
    def __init__(self):
        self._directory = Path(tempfile.mkdtemp(prefix="notify-"))
        self.address = str(self._directory / "sock")
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._socket.bind(self.address)
        self._socket.settimeout(0.2)
        self.messages: list[tuple[float, dict[str, str]]] = []  # (monotonic time, assignments)
        self._closed = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        while not self._closed.is_set():
            try:
                data = self._socket.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            fields = dict(line.split("=", 1) for line in data.decode().split("\n") if "=" in line)
            self.messages.append((time.monotonic(), fields))

    def close(self) -> None:
        self._closed.set()
        self._reader.join(timeout=2)
        self._socket.close()
        shutil.rmtree(self._directory, ignore_errors=True)

    def __enter__(self) -> "NotifySocket":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
