"""One veltoup run whose manifest offers a package from the package server, and readers for
its download: the download's lines, the package server's requests, and hard links that keep
the package the run removes once the download is over (test_download.py, test_year_2038.py).
"""

from __future__ import annotations

import contextlib
import os
import random
import re
from pathlib import Path

from . import update_fixtures as fx
from .sandbox import Action
from .update_fixtures import SUN8I, manifest, ok

NAME = "velto-1.5.0.tar.gz"
WORKDIR = "/fsapp/download"
URL = fx.PACKAGE_URL + NAME
KEEP = "/fsapp/keep/" + NAME
# The packages' modification time on the server, sent as Last-Modified.
MODIFIED = 1_700_000_000
# Bytes per second of a slow server: 300 kB take 1.5 s, which gives two or three progress lines.
SLOW = 200_000
# Only for this file's runs, so that the modes show the mask was applied, not assumed.
UMASK = 0o002

DOWNLOADING = f"[T] INFO Downloading {URL}..."
DONE = "[T] INFO Download completed successfully."
FAILED = re.compile(r"\[T\] ERR! Download failed: (.+)")
PROGRESS = re.compile(r"\[T\] Transferred (\d{9}) bytes \((\d{3}\.\d{2})%\)")
USER_AGENT = re.compile(r"velto-download/\d+")


def package(size: int, seed: int = 7) -> bytes:
    return random.Random(seed).randbytes(size)


@contextlib.contextmanager
def umask(mask: int):
    previous = os.umask(mask)
    try:
        yield
    finally:
        os.umask(previous)


def run_download(sandbox, content: bytes | None, *, workdir: str = WORKDIR, env=None,
                 during=(), resolvable: bool = True, modified: float = MODIFIED,
                 timeout: float | None = None, wall_clock: int | None = None, **server_options):
    """One veltoup run whose manifest offers `content` (not served when None) as the package,
    dated `modified` on the server; `server_options` go to the package server, `timeout` and
    `wall_clock` to the run."""
    fx.install(sandbox, hardware=SUN8I)
    # A checksum that never matches: the run ends right after the download.
    fx.serve(sandbox, ok(manifest(workdir=workdir, url=fx.PACKAGE_URL, downfile=NAME,
                                  checksum="0" * 64)))
    sandbox.servers = [s for s in sandbox.servers if s.name != "package-server"]  # None: no server
    if content is not None:
        fx.serve_packages(sandbox, {NAME: content}, modified=modified, default=server_options)
    if resolvable:
        sandbox.hosts[fx.PACKAGE_HOST] = "127.0.0.1"
    else:
        sandbox.hosts.pop(fx.PACKAGE_HOST, None)
    sandbox.host_path(KEEP).parent.mkdir(parents=True, exist_ok=True)
    with umask(UMASK):
        result = sandbox.run("veltoup", env=env, during=during, timeout=timeout,
                             wall_clock=wall_clock)
    assert result.status == 0 and result.stderr == "" and not result.timed_out, result.describe()
    return result


def download_lines(result) -> list[str]:
    """The download's lines: from its start line to its completion or failure line."""
    lines = fx.after_report(result).split("\n")
    assert DOWNLOADING in lines, result.describe()
    start = lines.index(DOWNLOADING)
    end = next((i for i in range(start, len(lines))
                if lines[i] == DONE or FAILED.fullmatch(lines[i])), None)
    assert end is not None, result.describe()
    return lines[start:end + 1]


def progress(lines: list[str]) -> list[tuple[int, str]]:
    """The progress lines as (bytes, percent text); every line between start and end is one."""
    matches = [PROGRESS.fullmatch(line) for line in lines[1:-1]]
    assert all(matches), lines
    return [(int(m.group(1)), m.group(2)) for m in matches]


def requests(result) -> list[tuple[str, str | None]]:
    """The package server's requests for the package as (method, Range header)."""
    seen = [r for r in fx.package_requests(result) if r["path"].endswith("/pkg/" + NAME)]
    for r in seen:
        assert USER_AGENT.fullmatch(r["user_agent"] or ""), r
    return [(r["method"], r["range"]) for r in seen]


def keep_now(sandbox, placed: Path) -> None:
    """Links a file placed before the run to KEEP."""
    sandbox.host_path(KEEP).parent.mkdir(parents=True, exist_ok=True)
    os.link(placed, sandbox.host_path(KEEP))


def keep_during_run(workdir: str = WORKDIR):
    """Links the package to KEEP once the first progress line shows the transfer running."""
    return [Action.command(["ln", f"{workdir}/{NAME}", KEEP], when=r"Transferred ")]
