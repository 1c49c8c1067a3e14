"""What the updater and launcher cases share: a device that knows its update
server, manifests, the scripted update server, a stub daemon, and readers for
the output that follows the settings report.
"""

from __future__ import annotations

import io
import json
import os
import tarfile
import re
from dataclasses import dataclass
from pathlib import Path

from . import device
from .device import SETTINGS_PATH, changed
from .sandbox import PYTHON, SERVERS, Server

UPDATE_PORT = 8080
BCM = "BCM2835"
SUN8I = "Allwinner sun8i Family"
# The board URL each board's settings name; the updater appends UPDATE, the launcher does not.
BOARD_URLS = {BCM: f"http://update01.test:{UPDATE_PORT}/fw",
              SUN8I: f"http://update02.test:{UPDATE_PORT}/fw"}
MANIFEST_PATH = device.DEFAULT_SETTINGS["network"]["UPDATE"]
FIRMWARE = device.DEFAULT_SETTINGS["velto"]["FV"]
INSTALL_DIR = "/fsapp/update"

STAMP = device.LINE_STAMPS


def install(sandbox, *, fv: str = FIRMWARE, hardware: str = BCM, debug: str = "3",
            env: dict[str, str] | None = None) -> None:
    """A complete device on the given board whose update server is the scripted one; env adds
    keys to the settings' [env] section."""
    sandbox.write(SETTINGS_PATH, device.render_ini(changed({
        "velto": {"FV": fv, "DEBUG": debug},
        "network": {"URL01": BOARD_URLS[BCM], "URL02": BOARD_URLS[SUN8I]},
        "env": env or {},
    })))
    sandbox.cpuinfo = device.cpuinfo(hardware=hardware)
    for url in BOARD_URLS.values():
        sandbox.hosts[url.split("//")[1].split(":")[0]] = "127.0.0.1"


def manifest(**members) -> bytes:
    """A manifest as the update server publishes it; a member given as None is left out."""
    document = {
        "date": "2024-03-01", "ver": "1.5.0", "workdir": "/fsapp/download",
        "extractdir": "extract", "installdir": INSTALL_DIR, "dako": "1.1.0", "miner": "3.2.0",
        "fenu": "1.0.4", "wisk": "1.0.4", "veltoconfig": "12",
        "url": f"http://update01.test:{UPDATE_PORT}/pkg/", "downfile": "velto-1.5.0.tar.gz",
        "checksum": "0" * 64,
    }
    document.update(members)
    return json.dumps({k: v for k, v in document.items() if v is not None}, indent=2).encode()


@dataclass(frozen=True)
class Answer:
    """One answer of the scripted update server (see servers/update_server.py)."""

    status: int = 200
    body: bytes = b""
    location: str | None = None
    hang_up: bool = False
    cut_at: int | None = None
    stall: bool = False
    drip_every: float | None = None
    flood: int | None = None  # a 200 answer of this many bytes
    announce: bool = True  # with flood: whether the head gives the length


def ok(body: bytes) -> Answer:
    return Answer(200, body)


def hang_up() -> Answer:
    return Answer(hang_up=True)


def serve(sandbox, *answers: Answer) -> None:
    """Starts the scripted update server with these answers (the last one repeats)."""
    directory = Path(sandbox.directory) / "update-server"
    directory.mkdir(exist_ok=True)
    script = []
    for number, answer in enumerate(answers):
        entry = {"status": answer.status, "hang_up": answer.hang_up}
        if answer.body:
            (directory / f"body-{number}").write_bytes(answer.body)
            entry["body_file"] = f"body-{number}"
        if answer.location:
            entry["location"] = answer.location
        if answer.cut_at is not None:
            entry["cut_at"] = answer.cut_at
        if answer.stall:
            entry["stall"] = True
        if answer.drip_every is not None:
            entry["drip_every"] = answer.drip_every
        if answer.flood is not None:
            entry["flood"], entry["announce"] = answer.flood, answer.announce
        script.append(entry)
    (directory / "script.json").write_text(json.dumps({"answers": script}))
    sandbox.servers = [s for s in sandbox.servers if s.name != "update-server"]
    sandbox.servers.append(Server("update-server", [
        PYTHON, "-B", str(SERVERS / "update_server.py"), "--port", str(UPDATE_PORT),
        "--script", str(directory / "script.json"),
        "--requests", "{logs}/update-server.requests",
        "--floods", "{logs}/update-server.floods"], UPDATE_PORT))


def floods(result) -> list[dict]:
    """The floods the scripted update server sent: request number and the bytes taken."""
    return result.json_lines("update-server.floods")


def tar_package(files: dict[str, bytes], compression: str = "gz") -> bytes:
    """A PAX tar archive, compressed with gzip or xz, holding a directory entry for each parent
    of the files (the extraction makes only the directories the archive lists), then the files."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode=f"w:{compression}", format=tarfile.PAX_FORMAT) as tar:
        for name in sorted({str(Path(name).parent) for name in files} - {"."}):
            directory = tarfile.TarInfo(name)
            directory.type, directory.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(directory)
        for name, data in files.items():
            entry = tarfile.TarInfo(name)
            entry.size, entry.mode, entry.mtime = len(data), 0o644, 1_700_000_000
            tar.addfile(entry, io.BytesIO(data))
    return buffer.getvalue()


def requests(result) -> list[dict]:
    return result.json_lines("update-server.requests")


def serve_tree(sandbox, files: dict[str, bytes], *, per_file: dict[str, dict] | None = None) -> None:
    """Starts an update server that answers by path, as a web server over the published files
    does: files maps a URL path without its leading "/" (e.g. "fw/manifest.json") to the bytes
    served, anything else is 404. It is servers/package_server.py on the update server's port;
    `per_file` (keyed by the same paths) holds its options. Requests go to update-server.requests."""
    root = Path(sandbox.directory) / "update-tree"
    for name, content in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(content)
    config = Path(sandbox.directory) / "update-tree.json"
    config.write_text(json.dumps({"files": {f"/{name}": options
                                            for name, options in (per_file or {}).items()}}))
    sandbox.servers = [s for s in sandbox.servers if s.name != "update-server"]
    sandbox.servers.append(Server("update-server", [
        PYTHON, "-B", str(SERVERS / "package_server.py"), "--port", str(UPDATE_PORT),
        "--root", str(root), "--config", str(config),
        "--requests", "{logs}/update-server.requests"], UPDATE_PORT))


def assert_lines(actual: str, expected: list) -> None:
    """Compares line by line. An expected text may hold several lines; an expected
    re.Pattern stands for one line and must match all of it."""
    lines = actual.split("\n")
    expected = [part for item in expected
                for part in (item.split("\n") if isinstance(item, str) else [item])]
    assert len(lines) == len(expected), f"{len(lines)} lines, expected {len(expected)}:\n{actual}"
    for number, (line, want) in enumerate(zip(lines, expected)):
        if isinstance(want, re.Pattern):
            assert want.fullmatch(line), f"line {number}: {line!r} !~ {want.pattern!r}\n{actual}"
        else:
            assert line == want, f"line {number}: {line!r} != {want!r}\n{actual}"


def after_report(result) -> str:
    """Standard output after the settings report, with each log time stamp written "[T] "."""
    return STAMP.sub("[T] ", device.parse_startup(result.stdout).rest)


# --- the package server ------------------------------------------------------------

PACKAGE_PORT = 8081
PACKAGE_HOST = "packages.test"
PACKAGE_URL = f"http://{PACKAGE_HOST}:{PACKAGE_PORT}/pkg/"


def serve_packages(sandbox, files: dict[str, bytes], *, modified: float | None = None,
                   default: dict | None = None, per_file: dict[str, dict] | None = None) -> None:
    """Starts servers/package_server.py with these files under PACKAGE_URL, each with the
    modification time `modified` when given. `default` and `per_file` (keyed by file name)
    hold the server's options, e.g. {"rate": 100000} or {"status": 404}."""
    directory = Path(sandbox.directory) / "package-server"
    root = directory / "root"
    (root / "pkg").mkdir(parents=True, exist_ok=True)
    for name, content in files.items():
        path = root / "pkg" / name
        path.write_bytes(content)
        if modified is not None:
            os.utime(path, (modified, modified))
    config = {"default": default or {},
              "files": {f"/pkg/{name}": options for name, options in (per_file or {}).items()}}
    (directory / "config.json").write_text(json.dumps(config))
    sandbox.hosts[PACKAGE_HOST] = "127.0.0.1"
    sandbox.servers = [s for s in sandbox.servers if s.name != "package-server"]
    sandbox.servers.append(Server("package-server", [
        PYTHON, "-B", str(SERVERS / "package_server.py"), "--port", str(PACKAGE_PORT),
        "--root", str(root), "--config", str(directory / "config.json"),
        "--requests", "{logs}/package-server.requests"], PACKAGE_PORT))


def package_requests(result) -> list[dict]:
    return result.json_lines("package-server.requests")


# --- the stub daemon ------------------------------------------------------------

MINER_PATH = "/fsapp/ctrl/miner"
MINER_PLAN = "/fsapp/ctrl/miner.plan"
MINER_RUNS = "/fsapp/ctrl/miner.runs"

# Records each run (its number, the size of the log when it began, where its standard
# input comes from), writes one line to each output, then runs line N of the plan
# (the last line again once the plan is used up).
_MINER = """#!/bin/sh
n=$(( $(wc -l < {runs}) + 1 ))
printf 'run %d log-size %s stdin %s\\n' "$n" "$(wc -c < /var/log/mine.log)" \\
  "$(readlink /proc/self/fd/0)" >> {runs}
echo "miner run $n output"
echo "miner run $n error" >&2
action=$(sed -n "${{n}}p" {plan})
[ -n "$action" ] || action=$(tail -n 1 {plan})
eval "$action"
"""


def install_miner(sandbox, *plan: str) -> None:
    """Puts the stub daemon in place; each plan line is shell code for one run, e.g. "exit 1"."""
    sandbox.write(MINER_PATH, _MINER.format(runs=MINER_RUNS, plan=MINER_PLAN), mode=0o755)
    sandbox.write(MINER_PLAN, "".join(line + "\n" for line in plan))
    sandbox.write(MINER_RUNS, "")


def miner_runs(sandbox) -> list[str]:
    return sandbox.host_path(MINER_RUNS).read_text().splitlines()


def no_upgrade(version: str) -> str:
    """The line of a run that finds no higher version on offer."""
    return f"[T] INFO No upgrade required : Current Version {version}"


# --- the updater's and the launcher's first lines ------------------------------------------

def updater_head(board=SUN8I, fv=FIRMWARE):
    """The check's first lines, before the fetch."""
    return [f"[T] INFO Currnt Firmware version : {fv}", "[T] " + "=" * 60,
            f"[T] INFO /proc/cpuinfo soc : {board}", f"[T] INFO {BOARD_URLS[board]}"]


# The launcher's (dako's) first lines before the fetch on a Broadcom board, and the lines of
# the daemon it starts.
GATE_HEAD = [f"[T] INFO Currnt Firmware version : {FIRMWARE}", f"[T] INFO /proc/cpuinfo soc : {BCM}"]
EXECUTED = "### VELTO DAEMON EXECUTED"
RESTART = ">>> VELTO DAEMON RESTART"
AT_FIRST_RESTART = re.escape(RESTART + "\n")
MINER_CALL = ["sudo", "/fsapp/ctrl/miner"]


def launch(sandbox, *answers, fv=FIRMWARE, plan=("exit 0",), stop_when=AT_FIRST_RESTART,
           timeout=None):
    """Runs the launcher against the scripted update server (none when no answers)."""
    install(sandbox, fv=fv)
    if answers:
        serve(sandbox, *answers)
    install_miner(sandbox, *plan)
    result = sandbox.run("dako", stop_when=stop_when, timeout=timeout)
    assert not result.timed_out and result.stderr == "", result.describe()
    return result
