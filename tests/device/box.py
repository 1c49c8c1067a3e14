"""The device in a box: the booted image (machine.py) and the servers it talks to.

`DeviceBox` holds one network namespace with, on its loopback, the update server and the
package server (one nginx: the launcher's manifest, the updater's manifest, and the packages
under a rate-limited path), the probe site and the HTTPS journal server, and the machine whose
guest reaches them through qemu's user network. It publishes updates, reads the guest's state
over ssh and keeps the time of every step.

Run as a script (`./dev device [--keep]`): builds or finds the image, boots it once, prints the
time of each step and what the guest runs, then powers it off (with --keep: leaves it running
and prints how to reach it, until Enter or an hour).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import random
import shutil
import sys
import tempfile
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import urlsplit

from tests.device import image as images
from tests.device.machine import Machine, MachineError, Namespace, end
from tests.harness import cmake_cache
from tests.harness import device_files
from tests.harness import forwarder_fixtures as ff
from tests.harness import update_fixtures as fx
from tests.harness.sandbox import probe_web_server

NGINX = "/usr/sbin/nginx"
UPDATE_VERSION = "1.5.0"
PACKAGE_NAME = f"velto-{UPDATE_VERSION}.tar.gz"
WORKDIR = "/fsapp/download"
EXTRACT_DIR = f"{WORKDIR}/extract"
MARKER = f"{fx.INSTALL_DIR}/touch.json"
UNITS = ("dako.service", "fenu.service", "wisk.service")
JOURNAL_DELAY = 1.0

NGINX_CONF = """daemon off;
master_process off;
user root;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format box '$msec $request $status $body_bytes_sent $request_time "$http_range"';
  access_log {dir}/access.log box;
  client_body_temp_path {dir}/body;
  default_type application/octet-stream;
  types {{ application/json json; }}
  # The update server: the launcher asks the board URL, the updater the board URL + UPDATE.
  server {{
    listen 127.0.0.1:{update_port};
    root {dir}/update;
    location = /fw {{ default_type application/json; alias {dir}/update/launcher.json; }}
  }}
  # The package server: /pkg/ at the given rate, so that a download takes a while.
  server {{
    listen 127.0.0.1:{package_port};
    root {dir}/packages;
    location /pkg/ {{ limit_rate {rate}; }}
  }}
}}
"""


@dataclass(frozen=True)
class Release:
    """An update as published: the package's files (name -> bytes) and the package itself."""

    files: dict[str, bytes]
    package: bytes

    @property
    def digests(self) -> dict[str, str]:
        return {name: hashlib.sha256(data).hexdigest() for name, data in self.files.items()}


def make_release(file_count: int, file_size: int, seed: int = 1) -> Release:
    """A package of incompressible files, so that download and extraction both take time; each
    file's bytes differ, so a file written from another's data cannot pass."""
    rng = random.Random(seed)
    files = {f"app/part{number:03}.bin": rng.randbytes(file_size) for number in range(file_count)}
    return Release(files, fx.tar_package(files, "gz"))


@dataclass
class GuestState:
    """What the guest shows of an update and its mounts."""

    root_options: str
    boot_options: str
    marker: str | None
    download: dict[str, int]  # file name in the work directory -> size
    extracted: dict[str, str]  # path below the extraction directory -> SHA-256

    @property
    def root_read_only(self) -> bool:
        return "ro" in self.root_options.split(",") and "ro" in self.boot_options.split(",")

    def marker_says_yes(self) -> bool:
        if self.marker is None:
            return False
        try:
            return json.loads(self.marker).get("update") == "yes"
        except ValueError:
            return False

    def summary(self) -> str:
        return (f"root {self.root_options.split(',')[0]}, boot {self.boot_options.split(',')[0]}, "
                f"marker {'yes' if self.marker_says_yes() else repr(self.marker)}, "
                f"download {self.download}, {len(self.extracted)} files extracted")


STATE_SCRIPT = f"""
echo "== root"; findmnt -no OPTIONS /
echo "== boot"; findmnt -no OPTIONS /boot
echo "== marker"; cat {MARKER} 2>/dev/null && echo; echo "== end"
echo "== download"; find {WORKDIR} -maxdepth 1 -type f -printf '%f %s\\n' 2>/dev/null
echo "== extracted"; cd {EXTRACT_DIR} 2>/dev/null && find . -type f | sort | xargs -r sha256sum
echo "== done"
"""


def parse_state(text: str) -> GuestState:
    sections: dict[str, list[str]] = {}
    current = None
    for line in text.splitlines():
        if line.startswith("== "):
            current = line[3:]
            sections[current] = []
        elif current is not None:
            sections[current].append(line)
    marker = "\n".join(sections.get("marker", [])).strip() if "marker" in sections else ""
    download = {}
    for line in sections.get("download", []):
        name, size = line.rsplit(" ", 1)
        download[name] = int(size)
    extracted = {}
    for line in sections.get("extracted", []):
        digest, name = line.split(None, 1)
        extracted[name.removeprefix("./")] = digest
    return GuestState("".join(sections.get("root", [""])), "".join(sections.get("boot", [""])),
                      marker or None, download, extracted)


class DeviceBox:
    """The servers and the machine; `timings` keeps (step, seconds) in order."""

    def __init__(self, image: images.Image, directory: Path, build_dir: Path,
                 package_rate: int = 1_500_000):
        self.image = image
        self.directory = directory
        self.logs = directory / "logs"
        self.logs.mkdir(parents=True, exist_ok=True)
        self.cache = cmake_cache.values(build_dir)
        self.package_rate = package_rate
        self.timings: list[tuple[str, float]] = []
        self.namespace = Namespace()
        self.servers = []
        probe_port = urlsplit(self.cache["VELTO_PROBE_URL"]).port or 80
        self.ports = (fx.UPDATE_PORT, fx.PACKAGE_PORT, probe_port, ff.JOURNAL_PORT)
        self.machine = Machine(image, directory / "machine", self.namespace, self.ports)
        try:
            self._start_servers(probe_port)
        except BaseException:
            self.close()
            raise

    # --- servers ---------------------------------------------------------------

    def _start_servers(self, probe_port: int) -> None:
        web = self.directory / "web"
        for sub in ("update/fw", "packages/pkg", "body"):
            (web / sub).mkdir(parents=True, exist_ok=True)
        (web / "nginx.conf").write_text(NGINX_CONF.format(
            dir=web, update_port=fx.UPDATE_PORT, package_port=fx.PACKAGE_PORT,
            rate=self.package_rate))
        self.web = web
        self.publish_launcher_manifest()
        self._server("nginx", [NGINX, "-p", web, "-c", web / "nginx.conf", "-e",
                               web / "error.log"], fx.UPDATE_PORT)
        self.namespace.wait_port(fx.PACKAGE_PORT)
        probe = probe_web_server(probe_port)
        self._server(probe.name, probe.argv, probe.port)
        cert, key = self.image.ca.issue(self.cache["VELTO_JOURNAL_HOST"], self.directory / "tls")
        # Each answer a second late, so that records pile up in Redis while the forwarder
        # delivers: a power cut then meets records acknowledged but not yet delivered.
        journal = ff.journal_server(cert, key, delay=JOURNAL_DELAY)
        self._server(journal.name, journal.argv, journal.port)

    def _server(self, name: str, argv, port: int) -> None:
        argv = [str(a).replace("{logs}", str(self.logs)) for a in argv]
        proc = self.namespace.popen(argv, self.logs / f"{name}.log")
        self.servers.append(proc)
        self.namespace.wait_port(port)

    def replace_journal_server(self, **options) -> None:
        """Ends the journal server and starts it again on the same port, certificate and
        request log with other options (those of forwarder_fixtures.journal_server); no
        options give back the box's own."""
        running = next(proc for proc in self.servers
                       if any("journal_server.py" in str(arg) for arg in proc.args))
        end(running)
        self.servers.remove(running)
        host = self.cache["VELTO_JOURNAL_HOST"]
        tls = self.directory / "tls"
        journal = ff.journal_server(tls / f"{host}.crt", tls / f"{host}.key",
                                    **(options or {"delay": JOURNAL_DELAY}))
        self._server(journal.name, journal.argv, journal.port)

    def publish_launcher_manifest(self, version: str = fx.FIRMWARE) -> None:
        """What dako finds at the board URL: by default, nothing newer than the device runs."""
        (self.web / "update/launcher.json").write_bytes(fx.manifest(ver=version))

    def publish(self, release: Release) -> None:
        """The updater's manifest offers the release; the package waits on the package server."""
        (self.web / "packages/pkg" / PACKAGE_NAME).write_bytes(release.package)
        (self.web / "update/fw/manifest.json").write_bytes(self.manifest(release))

    @staticmethod
    def manifest(release: Release) -> bytes:
        """The updater's manifest of the release."""
        return fx.manifest(ver=UPDATE_VERSION, workdir=WORKDIR, extractdir="extract",
                           installdir=fx.INSTALL_DIR, url=fx.PACKAGE_URL, downfile=PACKAGE_NAME,
                           checksum=hashlib.sha256(release.package).hexdigest())

    def package_requests(self) -> list[str]:
        path = self.web / "access.log"
        return [line for line in path.read_text().splitlines() if "/pkg/" in line] \
            if path.exists() else []

    def journal_seqs(self) -> list[int]:
        """The Seq of every record the journal server received, in order."""
        path = self.logs / "journal.requests"
        if not path.exists():
            return []
        seqs = []
        for line in path.read_text().splitlines():
            request = json.loads(line)
            import base64
            body = json.loads(base64.b64decode(request["body"]))
            seqs.append(int(body["Seq"]))
        return seqs

    # --- the guest -------------------------------------------------------------

    @contextmanager
    def step(self, name: str):
        started = time.monotonic()
        try:
            yield
        finally:
            seconds = time.monotonic() - started
            self.timings.append((name, seconds))
            print(f"[box] {name}: {seconds:.1f}s", flush=True)

    def boot(self, name: str = "boot") -> float:
        with self.step(name):
            seconds = self.machine.boot()
        self.timer_at_boot = self.unit("veltoup.timer", "ActiveState", "NextElapseUSecMonotonic")
        # The timer's first run (3 minutes after boot and a random delay) would start an update
        # of its own in the middle of a case; the cases start the service themselves.
        self.machine.ssh("systemctl stop veltoup.timer")
        return seconds

    def state(self) -> GuestState:
        return parse_state(self.machine.ssh(STATE_SCRIPT).stdout)

    def unit(self, unit: str, *properties: str) -> dict[str, str]:
        text = self.machine.ssh(f"systemctl show {unit} -p {','.join(properties)}").stdout
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def journal(self, unit: str, since: str = "") -> str:
        since_arg = f" --since '{since}'" if since else ""
        return self.machine.ssh(f"journalctl -q -o cat -u {unit}{since_arg}").stdout

    def forget_update(self) -> None:
        """Takes the extracted update and its marker away, as installing it would."""
        self.machine.ssh(f"rm -rf {MARKER} {WORKDIR} && sync")

    def close(self) -> None:
        try:
            self.machine.stop()
        finally:
            for proc in self.servers:
                end(proc)
            self.namespace.close()


# --- what the cases publish and push -------------------------------------------------

# The update the cases publish: large enough, and served slowly enough, that one run spends
# seconds in each of download, digest, extraction and marker.
RELEASE = make_release(file_count=40, file_size=256 * 1024)
FENU_QUEUE = "velto1"  # TURN 1 and queue id 1: fenu drains velto1, wisk velto0
WISK_QUEUE = "velto0"
UPDATE_TIMEOUT = 600


def record(seq: int, utc: str) -> bytes:
    return ff.message(("mcid", "20417"), ("utc", utc), ("Seq", seq), ("bootid", device_files.BOOT_ID),
                      ("cal_yn", "1"), ("latitude", "37.5665"), ("longitude", "126.9780"))


def push_command(queue: str, records: list[tuple[int, bytes]]) -> tuple[str, bytes]:
    """A guest command that pushes the records one by one with redis-cli and prints each Seq
    once Redis has acknowledged it, and its input."""
    lines = b"".join(str(seq).encode() + b"\t" + body + b"\n" for seq, body in records)
    command = ("while IFS=$(printf '\\t') read -r seq body; do "
               f"printf '%s' \"$body\" | redis-cli -x RPUSH {queue} >/dev/null || exit 1; "
               "echo \"$seq\"; done")
    return command, lines


def wait_until(check, timeout: float, interval: float = 1.0):
    """Calls check() until it returns something true, for at most `timeout` seconds; returns
    the last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Boots the device image once.")
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--keep", action="store_true",
                        help="leave the machine running until Enter (at most an hour)")
    args = parser.parse_args(argv[1:])
    deb = next(iter(sorted((args.build_dir / "package").glob("*.deb"))), None)
    if deb is None:
        print(f"no package in {args.build_dir}/package", file=sys.stderr)
        return 1
    started = time.monotonic()
    try:
        image, built = images.cached_image(deb.resolve(), args.build_dir.resolve())
    except images.ImageError as error:
        print(error, file=sys.stderr)
        return 1
    print(f"[box] image {image.directory.name}: {time.monotonic() - started:.0f}s "
          f"({'built' if built else 'from the cache'})")
    directory = Path(tempfile.mkdtemp(prefix="velto-box-"))
    box = DeviceBox(image, directory, args.build_dir.resolve())
    try:
        box.boot("first boot")
        print(box.machine.ssh("systemctl is-active " + " ".join(UNITS) +
                              "; for m in / /boot /fsapp; do findmnt -no TARGET,OPTIONS $m; done", check=False).stdout)
        if args.keep:
            print(f"console: {box.machine.console}\nssh: nsenter --net={box.namespace.path} "
                  + " ".join(box.machine.ssh_argv("")[:-1]))
            print("Enter ends the machine.", flush=True)
            import select
            select.select([sys.stdin], [], [], 3600)
        else:
            with box.step("power-off"):
                box.machine.shutdown()
    except MachineError as error:
        print(error, file=sys.stderr)
        return 1
    finally:
        box.close()
        if not args.keep:
            shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
