"""The package download seen from outside: veltoup fetching the package a manifest
names from the package server, with its progress lines, the resume of a partial
file, and failures that leave the disk as they found it.

Every run is on a sun8i board (no read-only switch) and is offered a higher
version, so the installation run goes on after the download; these cases look
only at the download's own lines and at the package file. The run removes the
package once the download is over, so a case that inspects it keeps a hard link
to it: made before the run for a file that is already there, or during the run
at the first progress line for a new one (the download writes in place, so the
link sees every byte and the final modification time).

Packages are random bytes, so content at a wrong offset cannot pass for the
right one.
"""

from __future__ import annotations

import hashlib
import re
import stat

import pytest

from tests.harness import update_fixtures as fx
from tests.harness.download_runs import (DONE, DOWNLOADING, FAILED, KEEP, MODIFIED, NAME, SLOW,
                                         UMASK, URL, WORKDIR, download_lines, keep_during_run,
                                         keep_now, package, progress, requests, run_download)


def assert_progress_counts(lines, total: int | None, first_at_least: int = 0):
    counts = progress(lines)
    assert 2 <= len(counts) <= 5, lines
    numbers = [n for n, _ in counts]
    assert numbers == sorted(numbers) and numbers[0] >= first_at_least, lines
    assert numbers[-1] <= (total or numbers[-1]), lines
    for number, percent in counts:
        # Percent of the expected total, or 0 while the total is unknown.
        assert percent == (f"{100 * number / total:06.2f}" if total else "000.00"), lines


# --- a fresh download --------------------------------------------------------------------

def test_fresh_download_reports_progress_and_sets_up_the_file(sandbox):
    body = package(300_000)
    workdir = WORKDIR + "/new/deeper"
    result = run_download(sandbox, body, workdir=workdir, rate=SLOW,
                          during=keep_during_run(workdir))

    lines = download_lines(result)
    assert lines[-1] == DONE
    assert_progress_counts(lines, len(body))
    assert requests(result) == [("GET", None)]

    kept = sandbox.host_path(KEEP)
    assert kept.read_bytes() == body
    assert stat.S_IMODE(kept.stat().st_mode) == 0o666 & ~UMASK
    assert kept.stat().st_mtime == MODIFIED
    # Missing parents are made with 0777 less the mask.
    for directory in ("download", "download/new", "download/new/deeper"):
        assert stat.S_IMODE((sandbox.fsapp / directory).stat().st_mode) == 0o777 & ~UMASK


def test_without_content_length_percent_stays_zero(sandbox):
    body = package(300_000)
    result = run_download(sandbox, body, rate=SLOW, content_length=False,
                          during=keep_during_run())
    lines = download_lines(result)
    assert lines[-1] == DONE
    assert_progress_counts(lines, None)
    assert sandbox.host_path(KEEP).read_bytes() == body


def test_quick_transfer_prints_no_progress_line(sandbox):
    result = run_download(sandbox, package(20_000))
    assert download_lines(result) == [DOWNLOADING, DONE]


def test_through_proxy_from_environment(sandbox):
    # The package host resolves nowhere; only the proxy (the package server itself) reaches it.
    result = run_download(sandbox, package(20_000), resolvable=False, env={
        "HTTP_PROXY": f"http://127.0.0.1:{fx.PACKAGE_PORT}",
        "NO_PROXY": "update01.test,update02.test"})
    assert download_lines(result)[-1] == DONE, result.describe()
    assert [r["path"] for r in fx.package_requests(result) if r["path"].endswith(NAME)] == [URL]


# --- a file already at the destination ----------------------------------------------------

BODY = package(500_000)
PART = 200_000


@pytest.mark.parametrize("present, options, expected_requests, outcome", [
    pytest.param(BODY, {}, [("HEAD", None)], DONE, id="complete-no-get"),
    pytest.param(BODY[:PART], {"rate": SLOW}, [("HEAD", None), ("GET", f"bytes={PART}-")], DONE,
                 id="partial-resumed-with-range"),
    pytest.param(BODY[:PART], {"accept_ranges": False},
                 [("HEAD", None), ("GET", None)], DONE, id="partial-no-ranges-fetched-whole"),
    pytest.param(BODY[:PART], {"honour_range": False},
                 [("HEAD", None), ("GET", f"bytes={PART}-")], DONE,
                 id="partial-range-ignored-rewritten"),
    pytest.param(BODY[:PART], {"content_length": False},
                 [("HEAD", None), ("GET", None)], DONE, id="partial-size-unknown-fetched-whole"),
    pytest.param(BODY + b"tail", {}, [("HEAD", None)],
                 f"[T] ERR! Download failed: {WORKDIR}/{NAME} holds {len(BODY) + 4} bytes, "
                 f"more than the {len(BODY)} bytes of {URL}", id="larger-fails"),
    pytest.param(BODY[:PART], {"status": 404}, [("HEAD", None)],
                 f"[T] ERR! Download failed: HEAD {URL}: 404 Not Found", id="head-404-fails"),
])
def test_file_already_present(sandbox, present, options, expected_requests, outcome):
    placed = sandbox.write(f"{WORKDIR}/{NAME}", present)
    keep_now(sandbox, placed)
    result = run_download(sandbox, BODY, **options)

    lines = download_lines(result)
    assert lines[-1] == outcome, result.describe()
    assert requests(result) == expected_requests
    kept = sandbox.host_path(KEEP).read_bytes()
    assert kept == (BODY if outcome == DONE else present)
    if options.get("rate"):
        # The bytes already there count from the first progress line on.
        assert_progress_counts(lines, len(BODY), first_at_least=len(present))


# --- failures ------------------------------------------------------------------------------

@pytest.mark.parametrize("workdir, options, served, message", [
    pytest.param(WORKDIR, {"status": 404}, True, f"GET {URL}: 404 Not Found", id="404"),
    pytest.param("/fsapp/blocker", {}, True, "mkdir /fsapp/blocker: File exists",
                 id="parent-is-a-file"),
])
def test_failure_creates_no_file(sandbox, workdir, options, served, message):
    if workdir == "/fsapp/blocker":
        sandbox.write(workdir, "a file where a directory should be")
    result = run_download(sandbox, package(20_000) if served else None, workdir=workdir,
                          **options)
    lines = download_lines(result)
    assert len(lines) == 2 and lines[0] == DOWNLOADING, lines
    failure = FAILED.fullmatch(lines[1]).group(1)
    assert (message.fullmatch(failure) if isinstance(message, re.Pattern)
            else failure == message), lines
    # The updater passes the error on with its own line.
    assert f"[T] ERR! Error downloading file : {failure}" in fx.after_report(result).split("\n")
    assert not sandbox.host_path(f"{WORKDIR}/{NAME}").exists()
    if served:
        assert requests(result) == [("GET", None)]


def test_cut_transfer_resumes_within_the_run(sandbox):
    body = package(300_000)
    cut = 100_000
    result = run_download(sandbox, body, cut_at=cut)
    lines = download_lines(result)
    assert lines[-1] == DONE, result.describe()
    warnings = [line for line in lines if "WARN" in line]
    assert [re.sub(r"next try in \S+$", "next try in T", line) for line in warnings] == [
        f"[T] WARN Download interrupted : GET {URL}: transfer closed with {len(body) - kept} "
        f"bytes remaining to read, {kept} bytes kept, next try in T"
        for kept in (cut, 2 * cut)], result.describe()
    assert requests(result) == [("GET", None), ("HEAD", None), ("GET", f"bytes={cut}-"),
                                ("HEAD", None), ("GET", f"bytes={2 * cut}-")]
    # The digest, computed as the bytes arrived over three answers, is the package's.
    assert f"[T] ERR! Download HASH : {hashlib.sha256(body).hexdigest()}" in \
        fx.after_report(result).split("\n"), result.describe()
