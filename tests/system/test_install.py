"""The updater's installation run, seen from outside: the summary, the package
paths, download, digest check, extraction, the marker file, the removal of the
package and the switches of the filesystem mode.

Packages are real tar archives made here; the scripted update server answers
the manifest first and the package after it. Most cases run on a sun8i board,
whose switches do nothing; the Broadcom cases check the remounts around the run.
"""

from __future__ import annotations

import json
import random
import re

import pytest

from tests.harness import update_fixtures as fx
from tests.harness.update_fixtures import BCM, INSTALL_DIR, SUN8I, Answer, manifest, ok
from tests.harness.install_runs import (CONTENT, FIRMWARE, OFFERED, PACKAGE_URL, SAVE_FILE, WORKDIR,
                                        offer, package, sha256)

MARKER = f"{INSTALL_DIR}/touch.json"
TIME = r"\d{2}:\d{2}:\d{2}\.\d{4}"
DURATION = r"[0-9.]+(ns|µs|ms|s)|[0-9hm.]+s"
REMOUNT = {mode: [["sudo", "mount", "-o", f"remount,{mode}", "/"],
                  ["mount", "-o", f"remount,{mode}", "/"],
                  ["sudo", "mount", "-o", f"remount,{mode}", "/boot"],
                  ["mount", "-o", f"remount,{mode}", "/boot"]] for mode in ("rw", "ro")}


def installation_lines(result) -> list[str]:
    """The run's output from the summary on, without the download's progress lines."""
    rest = fx.after_report(result)
    start = rest.index("[T] " + "/" * 49)
    return [line for line in rest[start:].split("\n") if not line.startswith("[T] Transferred ")]


def summary(**members) -> list[str]:
    values = {"date": "2024-03-01", "ver": OFFERED, "workdir": WORKDIR, "extractdir": "extract",
              "installdir": INSTALL_DIR, "dako": "1.1.0", "miner": "3.2.0", "fenu": "1.0.4",
              "wisk": "1.0.4", "veltoconfig": "12", "url": PACKAGE_URL,
              "downfile": "velto-1.5.0.tar.gz", "checksum": "", **members}
    return ["[T] " + "/" * 49, "[T] //              Update Infomation              //",
            "[T] " + "/" * 49,
            f"[T] Date             : {values['date']}",
            f"[T] Version          : {values['ver']}",
            f"[T] Work Dir         : {values['workdir']}",
            f"[T] Extract Dir      : {values['extractdir']}",
            f"[T] Install Dir      : {values['installdir']}",
            f"[T] dako             : {values['dako']}",
            f"[T] miner            : {values['miner']}",
            f"[T] fenu             : {values['fenu']}",
            f"[T] wisk             : {values['wisk']}",
            f"[T] velto.ini        : {values['veltoconfig']}",
            f"[T] Download         : {values['url']}{values['downfile']}",
            f"[T] checkum          : {values['checksum']}"]


def download_lines(save_file: str, url: str) -> list:
    return [f"[T] INFO saveFile    : {save_file}",
            f"[T] INFO ExtractDir  : {WORKDIR}/extract",
            f"[T] INFO downloadUrl : {url}",
            f"[T] INFO Downloading {url}...",
            "[T] INFO Download completed successfully.",
            re.compile(rf"\[T\] INFO Download {TIME} ~ {TIME} : ({DURATION}) Duration")]


def digest_ok(digest: str) -> list[str]:
    return ["[T] INFO File CHECKSUM(SHA-256 HASH) Success",
            f"[T] INFO Original HASH : {digest}", f"[T] INFO Download HASH : {digest}"]


def marker_lines(content: str, installdir: str = INSTALL_DIR, path: str = MARKER) -> list[str]:
    return [f"[T] INFO {path} file creation start", "", content, "",
            f"[T] INFO {installdir}/touch.json file creation end"]


URL = f"{PACKAGE_URL}velto-1.5.0.tar.gz"
MARKER_BYTES = '{"data":"2024-03-01","ver":"1.5.0","update":"yes"}'


# --- whole runs ---------------------------------------------------------------------------

def test_whole_run_on_a_read_only_board(sandbox):
    body = package("gz")
    result = offer(sandbox, body, board=BCM)
    extracted = [f"{WORKDIR}/extract/{name}" for name in CONTENT]
    fx.assert_lines("\n".join(installation_lines(result)), [
        *summary(checksum=sha256(body)),
        f"[T] INFO Last '/' Check : {WORKDIR}",
        f"[T] INFO Last '/' Add   : {WORKDIR}/",
        *download_lines(SAVE_FILE, URL),
        *digest_ok(sha256(body)),
        f"[T] INFO {SAVE_FILE} file extract start",
        *[line for path in extracted for line in (f"[T] INFO Start Extract   : {path}",
                                                    f"[T] INFO End   Extracted : {path}")],
        f"[T] INFO {SAVE_FILE} file extracted successfully", "",
        *marker_lines(MARKER_BYTES), ""])
    rest = fx.after_report(result)
    before_summary = rest[:rest.index("[T] " + "/" * 49)].rstrip("\n").split("\n")
    assert before_summary[-2:] == ["[T] INFO Raspberry PI Mode (default Read-only Filesystem)",
                                   "[T] INFO Raspberry PI readOnlyOff() Success"]
    assert result.calls() == REMOUNT["rw"] + REMOUNT["ro"]
    # A build without an update key asks for no signature: the manifest, then the package.
    assert [r["path"] for r in fx.requests(result)] == [
        "/fw" + fx.MANIFEST_PATH, "/pkg/velto-1.5.0.tar.gz"]
    assert sandbox.host_path(MARKER).read_bytes() == MARKER_BYTES.encode()
    for name, data in CONTENT.items():
        assert sandbox.host_path(f"{WORKDIR}/extract/{name}").read_bytes() == data
    assert not sandbox.host_path(SAVE_FILE).exists()


def test_xz_package_and_the_next_run_stops_at_the_marker(sandbox):
    body = package("xz")
    result = offer(sandbox, body, workdir=WORKDIR + "/", downfile="velto-1.5.0.tar.xz")
    lines = installation_lines(result)
    assert not any("Last '/'" in line for line in lines)
    extracted = [f"{WORKDIR}/extract/{name}" for name in CONTENT]
    start = lines.index(f"[T] INFO {WORKDIR}/velto-1.5.0.tar.xz file extract start")
    assert lines[start + 1:start + 3] == [f"Extracted: {path}" for path in extracted]
    assert sandbox.host_path(MARKER).read_bytes() == MARKER_BYTES.encode()
    assert not sandbox.host_path(f"{WORKDIR}/velto-1.5.0.tar.xz").exists()

    again = sandbox.run("veltoup")
    assert fx.after_report(again).endswith(
        f"[T] INFO Already update file download : {MARKER}\n")
    assert len(fx.requests(again)) == 1  # the manifest only


# --- failures after the download ------------------------------------------------------------

def corrupt(body: bytes) -> bytes:
    return b"not gzip at all" + body


@pytest.mark.parametrize("members, make_body, ending", [
    pytest.param({"checksum": "upper"}, package, [
        "[T] ERR! File CHECKSUM(SHA-256 HASH) Error",
        re.compile(r"\[T\] ERR! Original HASH : [0-9A-F]{64}"),
        re.compile(r"\[T\] ERR! Download HASH : [0-9a-f]{64}"),
        f"[T] INFO Download {SAVE_FILE} delete",
        "[T] INFO Retry update download after rebooting"], id="checksum-in-capitals"),
    pytest.param({"downfile": "velto.tgz"}, package, [
        f"[T] INFO {WORKDIR}/velto.tgz file extract start",
        "[T] ERR! The file has a different extension: .tgz"], id="tgz"),
    pytest.param({"downfile": "velto.tar.GZ"}, package, [
        f"[T] INFO {WORKDIR}/velto.tar.GZ file extract start",
        "[T] ERR! The file has a different extension: .GZ"], id="capital-GZ"),
    pytest.param({"downfile": "velto"}, package, [
        f"[T] INFO {WORKDIR}/velto file extract start",
        "[T] ERR! The file has a different extension: "], id="no-extension"),
    pytest.param({}, lambda: corrupt(package()), [
        f"[T] INFO {SAVE_FILE} file extract start",
        re.compile(r"\[T\] ERR! Error extracting tar.gz file : error creating gzip reader: .+")],
        id="not-gzip"),
    pytest.param({"downfile": "velto.tar.xz"}, package, [
        f"[T] INFO {WORKDIR}/velto.tar.xz file extract start",
        re.compile(r"\[T\] ERR! Error extracting tar.gz file : error creating xz reader: .+")],
        id="gzip-named-xz"),
    pytest.param({"installdir": "/fsapp/missing"}, package, [
        "[T] INFO /fsapp/missing/touch.json file creation start",
        "[T] ERR! /fsapp/missing/touch.json CREATE ERROR : "
        "open /fsapp/missing/touch.json.tmp: No such file or directory"],
        id="marker-directory-missing"),
])
def test_failure_after_download_removes_the_package(sandbox, members, make_body, ending):
    body = make_body()
    if members.get("checksum") == "upper":
        members = {**members, "checksum": sha256(body).upper()}
    result = offer(sandbox, body, board=BCM, **members)
    lines = installation_lines(result)
    fx.assert_lines("\n".join(lines[-len(ending) - 1:]), [*ending, ""])
    save_file = f"{WORKDIR}/{members.get('downfile', 'velto-1.5.0.tar.gz')}"
    assert not sandbox.host_path(save_file).exists()
    assert not sandbox.host_path(MARKER).exists()
    assert result.calls() == REMOUNT["rw"] + REMOUNT["ro"]


def test_extraction_directory_blocked_by_a_file(sandbox):
    sandbox.write(f"{WORKDIR}/extract", "in the way")
    result = offer(sandbox, package())
    assert installation_lines(result)[-2:] == [
        f"[T] ERR! Error creating output directory : mkdir {WORKDIR}/extract: File exists", ""]
    assert not sandbox.host_path(SAVE_FILE).exists()


def test_failed_download_keeps_what_it_left_and_switches_back(sandbox):
    result = offer(sandbox, package(), board=BCM, package_answer=Answer(404))
    lines = installation_lines(result)
    assert re.fullmatch(r"\[T\] ERR! Error downloading file : .+", lines[-2]), lines
    assert not any("CHECKSUM" in line for line in lines)
    assert not sandbox.host_path(SAVE_FILE).exists()
    assert result.calls() == REMOUNT["rw"] + REMOUNT["ro"]


def test_failed_remount_ends_before_the_summary(sandbox):
    sandbox.mount_results["/boot"] = (32, "mount: /boot: permission denied.")
    result = offer(sandbox, package(), board=BCM)
    assert fx.after_report(result).endswith(
        "[T] INFO Raspberry PI Mode (default Read-only Filesystem)\n"
        "[T] ERR! 'sudo mount -o remount,rw /boot' error : exit status 32"
        "(mount: /boot: permission denied.\n)\n"
        "[T] ERR! readOnlyOff() Failed : exit status 32 (mount: /boot: permission denied.\n)\n")
    assert result.calls() == REMOUNT["rw"]
    assert len(fx.requests(result)) == 1  # no download


# --- the digest, computed while the package arrives ----------------------------------------

# Random content, so that a compressed package is about as large and a kept part at a wrong
# offset cannot pass for the right one.
BIG = {"app/data.bin": random.Random(11).randbytes(200_000)}
KEPT = 100_000


def flipped(data: bytes, at: int) -> bytes:
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


@pytest.mark.parametrize("kept, options, announced, requests", [
    pytest.param(None, {}, "other", [("GET", None)], id="fresh-digest-differs"),
    pytest.param("part", {}, "package", [("HEAD", None), ("GET", f"bytes={KEPT}-")],
                 id="resumed"),
    pytest.param("corrupted", {}, "package", [("HEAD", None), ("GET", f"bytes={KEPT}-")],
                 id="corrupted-kept-part"),
    pytest.param("corrupted", {"honour_range": False}, "package",
                 [("HEAD", None), ("GET", f"bytes={KEPT}-")], id="range-ignored-starts-over"),
])
def test_digest_of_what_the_file_holds(sandbox, kept, options, announced, requests):
    """The digest is the one of the file the download leaves, the kept part of an earlier run
    included: a right part gives an installation, a corrupted one the checksum error, and a
    server that starts the file over starts the digest over."""
    body = package("gz", BIG)
    left = {None: None, "part": body[:KEPT], "corrupted": flipped(body[:KEPT], KEPT // 2)}[kept]
    if left is not None:
        sandbox.write(SAVE_FILE, left)
    fx.install(sandbox, fv=FIRMWARE, hardware=SUN8I)
    sandbox.host_path(INSTALL_DIR).mkdir(parents=True, exist_ok=True)
    checksum = sha256(body if announced == "package" else package("gz"))
    fx.serve(sandbox, ok(manifest(ver=OFFERED, workdir=WORKDIR, url=fx.PACKAGE_URL,
                                  downfile="velto-1.5.0.tar.gz", checksum=checksum)))
    fx.serve_packages(sandbox, {"velto-1.5.0.tar.gz": body}, default=options)
    result = sandbox.run("veltoup")
    assert result.status == 0 and result.stderr == "", result.describe()

    assert [(r["method"], r["range"]) for r in fx.package_requests(result)] == requests
    received = body if options or kept != "corrupted" else left + body[KEPT:]
    lines = installation_lines(result)
    after = lines[lines.index("[T] INFO Download completed successfully.") + 2:]
    if sha256(received) == checksum:
        assert after[:3] == digest_ok(checksum), lines
        assert after[3] == f"[T] INFO {SAVE_FILE} file extract start", lines
        assert sandbox.host_path(f"{WORKDIR}/extract/app/data.bin").read_bytes() == \
            BIG["app/data.bin"]
        assert sandbox.host_path(MARKER).read_bytes() == MARKER_BYTES.encode()
    else:
        assert after == ["[T] ERR! File CHECKSUM(SHA-256 HASH) Error",
                         f"[T] ERR! Original HASH : {checksum}",
                         f"[T] ERR! Download HASH : {sha256(received)}",
                         f"[T] INFO Download {SAVE_FILE} delete",
                         "[T] INFO Retry update download after rebooting", ""], lines
        assert not sandbox.host_path(f"{WORKDIR}/extract").exists()
        assert not sandbox.host_path(MARKER).exists()
    assert not sandbox.host_path(SAVE_FILE).exists()


# --- the marker file ------------------------------------------------------------------------

@pytest.mark.parametrize("members, content", [
    pytest.param({"date": 'March "1st"\\'}, '{"data":"March \\"1st\\"\\\\","ver":"1.5.0",'
                 '"update":"yes"}', id="escaped"),
    pytest.param({"installdir": INSTALL_DIR + "/"}, MARKER_BYTES, id="installdir-with-slash"),
])
def test_marker_bytes(sandbox, members, content):
    sandbox.write(MARKER, '{"data":"old","ver":"0.0.1","update":"no", "padding": "'
                  + "x" * 200 + '"}')
    result = offer(sandbox, package(), **members)
    installdir = members.get("installdir", INSTALL_DIR)
    assert installation_lines(result)[-6:] == [*marker_lines(content, installdir), ""]
    assert sandbox.host_path(MARKER).read_bytes() == content.encode()
    assert json.loads(content)["update"] == "yes"


# --- durability -----------------------------------------------------------------------------

def test_extracted_files_reach_storage_before_the_marker(sandbox):
    """A power cut must never leave a marker saying "yes" over files that never reached the
    disk: the extracted files are flushed before the marker is opened, the marker after its
    write. Seen in the system calls of the run."""
    if sandbox.emulator:
        pytest.skip("the system calls are traced on the build machine's own architecture")
    trace = sandbox.directory / "syscalls"
    sandbox.emulator = ["strace", "-f", "-qq", "-s", "256", "-e",
                        "trace=openat,syncfs,fsync,write,rename",
                        "-o", str(trace)]
    # The leak checker of a sanitizer build cannot run under a tracer.
    offer(sandbox, package(), env={"ASAN_OPTIONS": "abort_on_error=1:detect_leaks=0"})
    calls = trace.read_text().splitlines()

    def first(pattern: str, after: int = 0) -> int:
        found = [n for n, call in enumerate(calls) if n >= after and re.search(pattern, call)]
        assert found, f"no {pattern!r} after call {after} in:\n" + "\n".join(calls)
        return found[0]

    last_file = first(r'openat\(.*"/fsapp/download/extract/app/velto\.ini"')
    flush = first(r"syncfs\(\d+\) += 0", last_file)
    marker = first(r'openat\(.*"/fsapp/update/touch\.json\.tmp".*O_CREAT.* = (\d+)', flush)
    descriptor = re.search(r"= (\d+)$", calls[marker]).group(1)
    written = first(rf"write\({descriptor}, .*update.*yes", marker)
    synced = first(rf"fsync\({descriptor}\) += 0", written)
    # Renamed into place only once whole on storage: the marker is never seen cut short.
    first(r'rename\("/fsapp/update/touch\.json\.tmp", "/fsapp/update/touch\.json"\) += 0', synced)
