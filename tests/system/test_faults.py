"""The updater against a hostile machine: a full disk, a package server that stalls,
runs killed at any point, and archives made to harm. Whatever happens, a marker that
says "yes" stands only over complete extracted files, nothing is written outside the
extraction directory, and the next run finishes the work.

The small disks are tmpfs mounts made by the test over folders of the device's /fsapp
(the sandbox binds /fsapp with its submounts) and unmounted when the test ends.
"""

from __future__ import annotations

import hashlib
import io
import os
import subprocess
import tarfile
from pathlib import Path

import pytest

from tests.harness import update_fixtures as fx
from tests.harness.sandbox import Action
from tests.harness.update_fixtures import INSTALL_DIR, SUN8I, manifest, ok

WORKDIR = "/fsapp/download"
NAME = "velto-1.5.0.tar.gz"
MARKER = f"{INSTALL_DIR}/touch.json"
MARKER_BYTES = b'{"data":"2024-03-01","ver":"1.5.0","update":"yes"}'


def tar_gz(files: dict[str, bytes]) -> bytes:
    return fx.tar_package(files)


def noise(size: int, seed: int) -> bytes:
    """Bytes gzip cannot shrink, different for each seed."""
    out = bytearray()
    block = hashlib.sha256(str(seed).encode()).digest()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


# Enough files and bytes that a run can be caught at any step.
FILES = {f"app/file-{n:02}.bin": noise(100_000, n) for n in range(12)}
PACKAGE = tar_gz(FILES)


@pytest.fixture
def small_disk(sandbox):
    """Mounts a tmpfs of the given size over a device folder; all are unmounted at the end."""
    mounted = []

    def mount(device_path: str, size: str) -> Path:
        path = sandbox.host_path(device_path)
        path.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(path)],
                       check=True)
        mounted.append(path)
        return path

    yield mount
    for path in reversed(mounted):
        subprocess.run(["umount", "--lazy", str(path)], check=False)


def run_update(sandbox, body: bytes = PACKAGE, *, during=(), timeout=None, env=None,
               **server_options):
    """One veltoup run on a sun8i board offered a package from the package server."""
    fx.install(sandbox, hardware=SUN8I)
    sandbox.host_path(INSTALL_DIR).mkdir(parents=True, exist_ok=True)
    fx.serve(sandbox, ok(manifest(workdir=WORKDIR, url=fx.PACKAGE_URL, downfile=NAME,
                                  checksum=hashlib.sha256(body).hexdigest())))
    # Dated, so that a second run's server offers the same file (the same ETag), not a
    # package published anew.
    fx.serve_packages(sandbox, {NAME: body}, modified=1_700_000_000, default=server_options)
    return sandbox.run("veltoup", during=during, timeout=timeout, env=env)


def assert_installed(sandbox, files: dict[str, bytes] = FILES):
    """The state of an uninterrupted run: every file whole, the marker, no package."""
    for name, data in files.items():
        assert sandbox.host_path(f"{WORKDIR}/extract/{name}").read_bytes() == data, name
    assert sandbox.host_path(MARKER).read_bytes() == MARKER_BYTES
    assert not sandbox.host_path(f"{WORKDIR}/{NAME}").exists()


def assert_no_marker(sandbox):
    assert not sandbox.host_path(MARKER).exists()


# --- a full disk ---------------------------------------------------------------------------

def test_download_into_a_full_disk_keeps_the_part_and_the_next_run_resumes(sandbox, small_disk):
    disk = small_disk(WORKDIR, "256k")
    first = run_update(sandbox)
    assert first.status == 0, first.describe()
    assert f"] ERR! Download failed: write {WORKDIR}/{NAME}: No space left on device\n" \
        in first.stdout, first.describe()
    part = (disk / NAME).stat().st_size
    assert 0 < part <= 256 * 1024
    assert_no_marker(sandbox)

    subprocess.run(["mount", "-o", "remount,size=8m", str(disk)], check=True)
    second = run_update(sandbox)
    assert second.status == 0, second.describe()
    ranges = [r["range"] for r in fx.package_requests(second) if r["method"] == "GET"]
    assert ranges == [f"bytes={part}-"], "resumed, not restarted"
    assert_installed(sandbox)


def test_extraction_out_of_space_leaves_no_marker_and_no_package(sandbox, small_disk):
    # 2 MiB of zeros compress to a few KiB: the package fits, its content does not.
    bomb = tar_gz({"app/zeros.bin": bytes(2 << 20)})
    small_disk(WORKDIR, "512k")
    result = run_update(sandbox, bomb)
    assert result.status == 0, result.describe()
    assert "] ERR! Error extracting tar.gz file : error writing file: write " in result.stdout
    assert "No space left on device" in result.stdout, result.describe()
    assert_no_marker(sandbox)
    assert not sandbox.host_path(f"{WORKDIR}/{NAME}").exists(), "the final removal took the package"


def test_marker_that_cannot_be_written_leaves_no_marker(sandbox, small_disk):
    disk = small_disk(INSTALL_DIR, "64k")
    filler = disk / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
    try:  # fill the disk to its last block
        while os.write(fd, bytes(4096)):
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    result = run_update(sandbox)
    assert result.status == 0, result.describe()
    assert f"] ERR! {MARKER} WRITE ERROR : write {MARKER}.tmp: No space left on device" \
        in result.stdout, result.describe()
    assert_no_marker(sandbox)
    assert not sandbox.host_path(f"{WORKDIR}/{NAME}").exists()

    filler.unlink()
    again = run_update(sandbox)
    assert again.status == 0, again.describe()
    assert_installed(sandbox)


# --- a stalled package server ----------------------------------------------------------------

def test_stalled_package_server_ends_the_try_at_the_real_bound(sandbox):
    """The package server sends part of the package, then nothing: the 60-second stall bound
    ends the try, which the run reports before it tries again from the part on disk."""
    if sandbox.emulator:
        pytest.skip("a minute of real waiting; run natively")
    result = run_update(sandbox, stall_at=100_000, timeout=120,
                        during=[Action.kill(when=r"WARN Download interrupted")])
    assert not result.timed_out, result.describe()
    assert 60 <= result.elapsed < 90, result.describe()
    assert f"] WARN Download interrupted : GET {fx.PACKAGE_URL}{NAME}: Operation too slow" \
        in result.stdout, result.describe()
    # A try that brought bytes is followed at once, so the next may add its part before the kill.
    assert ", 100000 bytes kept, next try in 0s\n" in result.stdout, result.describe()
    assert sandbox.host_path(f"{WORKDIR}/{NAME}").stat().st_size >= 100_000
    assert_no_marker(sandbox)


# --- killed runs -----------------------------------------------------------------------------

KILL = ["pkill", "-KILL", "-f", "/veltoup( |$)"]

# Each point: the line after which the updater is killed, and how many times it must have shown.
KILL_POINTS = [
    pytest.param(r"Transferred ", 2, id="during-the-download"),
    pytest.param(r"file extract start", 1, id="at-the-digest-and-extraction"),
    pytest.param(r"INFO End   Extracted : ", 5, id="during-the-extraction"),
    pytest.param(r"INFO End   Extracted : ", len(FILES), id="after-the-last-file"),
    pytest.param(r"file creation start", 1, id="at-the-marker"),
    pytest.param(r"file creation end", 1, id="between-the-marker-and-the-package-removal"),
]


def slowed_opens(sandbox) -> list[str]:
    """Runs the updater under strace with each open of the package, its extracted files and
    the marker, and the package's removal, held for half a second, so that a kill after a line
    lands at that step even on a busy machine."""
    paths = [f"{WORKDIR}/{NAME}", f"{MARKER}.tmp", *(f"{WORKDIR}/extract/{name}" for name in FILES)]
    argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=openat,unlink,unlinkat",
            "-e", "inject=openat:delay_exit=500000",
            "-e", "inject=unlink,unlinkat:delay_enter=500000"]
    for path in paths:
        argv += ["-P", path]
    return argv


@pytest.mark.parametrize("when, count", KILL_POINTS)
def test_killed_run_is_finished_by_the_next_one(sandbox, when, count):
    if sandbox.emulator:
        pytest.skip("the steps are slowed with strace on the build machine's own architecture")
    sandbox.emulator = slowed_opens(sandbox)
    # A slow package server leaves time to catch the run in its download; the leak checker of
    # a sanitizer build cannot run under a tracer.
    env = {"ASAN_OPTIONS": "abort_on_error=1:detect_leaks=0"}
    fx.install(sandbox, hardware=SUN8I)
    first = run_update(sandbox, rate=500_000, env=env,
                       during=[Action.command(KILL, when=when, count=count)])
    assert first.status == -9, f"the run ended before it was killed:\n{first.describe()}"
    if sandbox.host_path(MARKER).exists():  # killed after the marker: it must be whole
        assert sandbox.host_path(MARKER).read_bytes() == MARKER_BYTES

    sandbox.emulator = []
    second = run_update(sandbox, env=env)
    assert second.status == 0, second.describe()
    assert_installed(sandbox)
    if when == "Transferred ":
        gets = [r for r in fx.package_requests(second) if r["method"] == "GET"]
        assert all(r["range"] for r in gets), "a partial download is resumed, not restarted"


# --- hostile archives ----------------------------------------------------------------------

def raw_tar(*members: tarfile.TarInfo, data: dict[str, bytes] | None = None) -> bytes:
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
        for member in members:
            tar.addfile(member, io.BytesIO((data or {}).get(member.name, b"")))
    return buffer.getvalue()


def member(name: str, kind=tarfile.REGTYPE, size: int = 0, link: str = "") -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    info.type, info.size, info.linkname, info.mode = kind, size, link, 0o644
    return info


HOSTILE = [
    pytest.param(raw_tar(member("../outside.txt", size=3), data={"../outside.txt": b"bad"}),
                 id="parent-path"),
    pytest.param(raw_tar(member("/fsapp/outside.txt", size=3),
                         data={"/fsapp/outside.txt": b"bad"}), id="absolute-path"),
    pytest.param(raw_tar(member("link", tarfile.SYMTYPE, link="/fsapp"),
                         member("link/outside.txt", size=3), data={"link/outside.txt": b"bad"}),
                 id="file-through-a-symbolic-link"),
    pytest.param(raw_tar(member("fifo", tarfile.FIFOTYPE), member("dev", tarfile.CHRTYPE)),
                 id="fifo-and-device"),
    pytest.param(tar_gz({"app/a.bin": noise(4000, 1)})[:-30], id="cut-in-the-gzip-trailer"),
]


@pytest.mark.parametrize("body", HOSTILE)
def test_hostile_archive_writes_nothing_outside(sandbox, body):
    result = run_update(sandbox, body)
    assert result.status == 0 and not result.killed_by_signal, result.describe()
    outside = sorted(p.name for p in sandbox.fsapp.iterdir())
    assert "outside.txt" not in outside
    extracted = sandbox.host_path(f"{WORKDIR}/extract")
    for path in extracted.rglob("*") if extracted.exists() else []:
        assert path.is_dir() or (path.is_file() and not path.is_symlink()), path
        assert not path.stat().st_mode & 0o6000, path
    if "ERR! Error extracting" in result.stdout:
        assert_no_marker(sandbox)


def test_archive_cut_at_many_offsets_never_leaves_a_marker_over_a_part(sandbox):
    """Cut inside the compressed data, the archive is damaged; cut in the gzip trailer alone,
    every entry is still whole. A marker stands only in the second case."""
    files = {"app/a.bin": noise(30_000, 1), "app/b.bin": noise(30_000, 2)}
    whole = tar_gz(files)
    for cut in (10, 100, 1_000, 10_000, 30_000, len(whole) - 20, len(whole) - 4):
        sandbox.host_path(MARKER).unlink(missing_ok=True)
        result = run_update(sandbox, whole[:cut])
        assert result.status == 0 and not result.killed_by_signal, result.describe()
        assert not sandbox.host_path(f"{WORKDIR}/{NAME}").exists(), cut
        if sandbox.host_path(MARKER).exists():
            assert "ERR! Error extracting" not in result.stdout, cut
            for name, data in files.items():
                assert sandbox.host_path(f"{WORKDIR}/extract/{name}").read_bytes() == data, cut
        else:
            assert "ERR! Error extracting tar.gz file : " in result.stdout, (cut, result.describe())
