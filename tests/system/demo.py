"""Shows the device's programs at work in the sandbox, scene by scene: the start-up all four
share, the updater against a local update server with a package made by veltopack, the
launcher with a stub daemon, the two forwarder builds posting journal records to a local HTTPS
journal server, and, given a build with an update key, a signed update and a refused forgery.

  /usr/bin/python3 -m tests.system.demo --bin-dir build/bin [--emulator qemu-arm]
      [--signed-bin-dir build-signed/bin --update-key build-signed/test-update-key/update.key]
"""

import argparse
import os
import shlex
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path
from urllib.parse import urlsplit

from tests.harness import cmake_cache
from tests.harness import device_files
from tests.harness import forwarder_fixtures as ff
from tests.harness import sandbox as sandboxing
from tests.harness import update_fixtures as fx
from tests.harness.device_files import SETTINGS_PATH, changed
from tests.harness.local_ca import LocalCA
from tests.harness.publisher import Release, Veltopack, write_tree

STAMP = device_files.LINE_STAMPS


class Demo:
    def __init__(self, scratch: Path, bin_dir: Path, emulator: list[str]):
        self.scratch = scratch
        self.bin_dir = bin_dir
        self.emulator = emulator
        self.ca = LocalCA(scratch / "ca")
        build = cmake_cache.values(bin_dir.parent)
        self.probe_url = build.get("VELTO_PROBE_URL", "")
        self.probe_host = build.get("VELTO_PROBE_HOST", "")
        self.journal_host = build.get("VELTO_JOURNAL_HOST", "")
        self.scenes = 0

    @property
    def veltopack(self) -> Veltopack:
        return Veltopack(self.bin_dir / "veltopack", self.emulator)

    def device(self, hardware: str = fx.BCM,
               bin_dir: Path | None = None) -> sandboxing.Sandbox:
        """A fresh device whose probe page answers, so it starts connected."""
        self.scenes += 1
        box = sandboxing.Sandbox(self.scratch / f"scene-{self.scenes}",
                                 bin_dir=bin_dir or self.bin_dir, ca=self.ca,
                                 emulator=self.emulator)
        device_files.install(box)
        box.cpuinfo = device_files.cpuinfo(hardware=hardware)
        for name in (self.probe_host, urlsplit(self.probe_url).hostname, self.journal_host):
            if name:
                box.hosts[name] = "127.0.0.1"
        if self.probe_url:
            box.servers.append(sandboxing.probe_web_server(urlsplit(self.probe_url).port or 80,
                                                           status=200))
        return box


def title(text: str, meant: str = "") -> None:
    """A scene's heading, and under it what its lines are meant to show."""
    notes = "".join(f"\n#   {line}" for line in textwrap.wrap(meant, 74))
    print(f"\n{'#' * 78}\n# {text}{notes}\n{'#' * 78}", flush=True)


def show(result, *, whole: bool = False) -> None:
    """The program's output; after the first scene only what follows the settings report."""
    print(f"--- {result.program}, exit status {result.status}"
          f"{' (stopped by the demo)' if result.stopped else ''} ---")
    text = result.stdout if whole else device_files.parse_startup(result.stdout).rest.lstrip("\n")
    sys.stdout.write(text if text.endswith("\n") or not text else text + "\n")
    if result.stderr:
        print(f"--- {result.program}, standard error ---")
        sys.stdout.write(result.stderr)


def show_calls(result) -> None:
    calls = result.calls()
    print("--- commands run through the fake sudo/mount ---")
    for call in calls or [["(none)"]]:
        print("  " + " ".join(call))


def scene_startup(demo: Demo) -> None:
    title("The start-up all four programs share (settings report, probe, board), seen in fenu",
          "The default settings point MQNET at a closed port (127.0.0.1:1), so the closing "
          "\"ERR! redis.Dial Failed : Connection refused\" line is meant: fenu ends with status 0 "
          "when it cannot reach Redis, and its service starts it again 10 s later. The forwarder scenes "
          "below give it a Redis.")
    box = demo.device()
    result = box.run("fenu", timeout=60)
    show(result, whole=True)


def scene_updater(demo: Demo) -> None:
    title("veltoup: the update server offers the installed version (Raspberry Pi board)",
          "The manifest it fetched, then \"No upgrade required\": nothing is downloaded. The "
          "INFO line about touch.json is no fault: no extracted update waits. The remounts "
          "leave / and /boot read-only, as a Raspberry Pi keeps them.")
    box = demo.device()
    fx.install(box, fv="1.4.2")
    fx.serve(box, fx.ok(fx.manifest(ver="1.4.2")))
    result = box.run("veltoup", timeout=60)
    show(result)
    show_calls(result)

    title("veltoup: a higher version is offered, but an extracted update already waits",
          "touch.json marks an update extracted and not yet installed, so veltoup downloads "
          "nothing (\"Already update file download\") until the next boot installs it.")
    box = demo.device()
    fx.install(box, fv="1.4.2")
    fx.serve(box, fx.ok(fx.manifest(ver="1.5.0")))
    box.write(fx.INSTALL_DIR + "/touch.json", '{"data":"2024-02-01","ver":"1.4.9","update":"yes"}')
    result = box.run("veltoup", timeout=60)
    show(result)
    show_calls(result)


FIRMWARE_FILES = {"app/miner": (b"#!/bin/sh\necho miner 1.5.0\n", 0o755),
                  "app/velto.ini": b"[velto]\nFV=1.5.0\n"}


def publish(demo: Demo, name: str, url: str, **options: str) -> Release:
    """Firmware 1.5.0 built into a package and manifest by veltopack, as a publisher would:
    the daemon, its settings and 2 MiB of map data."""
    title(f"veltopack build: the publisher makes the 1.5.0 package and its manifest ({name})",
          "What veltopack prints, then the manifest it wrote: the package's name, size and "
          "SHA-256, which the device checks.")
    source = write_tree(demo.scratch / name / "firmware",
                        {**FIRMWARE_FILES, "app/maps.bin": os.urandom(2 << 20)})
    out = demo.scratch / name / "release"
    done = demo.veltopack.run("build", "--dir", source, "--out", out, "--version", "1.5.0",
                              "--url", url, "--workdir", "/fsapp/download", "--extractdir",
                              "extract", "--installdir", "/fsapp/update",
                              "--mtime", "2024-11-30T21:33:20Z", "--miner", "3.2.0",
                              *[item for key, value in options.items()
                                for item in (f"--{key}", value)])
    sys.stdout.write(done.stdout)
    release = Release(manifest=out / "manifest.json", package=out / "velto-1.5.0.tar.gz")
    sys.stdout.write(release.manifest.read_text())
    return release


def scene_whole_update(demo: Demo) -> None:
    release = publish(demo, "unsigned", fx.PACKAGE_URL)
    title("One device, one update: the server publishes 1.5.0 and veltoup installs the package",
          "The package comes at 1 MB/s, so its progress lines show; then the digest check, the "
          "extraction and touch.json, the marker the next boot installs from.")
    box = demo.device()
    fx.install(box, fv="1.4.2")
    (box.fsapp / "update").mkdir(parents=True, exist_ok=True)
    # 1 MB/s, so the download lasts long enough for its progress lines.
    fx.serve_packages(box, {release.package.name: release.package.read_bytes()},
                      default={"rate": 1_000_000})
    fx.serve(box, fx.ok(release.manifest.read_bytes()))
    result = box.run("veltoup", timeout=120)
    show(result)
    show_calls(result)
    print("--- the device's files afterwards ---")
    for path in sorted((box.fsapp / "download").rglob("*")) + [box.fsapp / "update" / "touch.json"]:
        size = f"{path.stat().st_size:>9} bytes" if path.is_file() else "directory"
        print(f"  /fsapp/{path.relative_to(box.fsapp)}  {size}")

    title("veltoup again on the same device: the extracted update waits, nothing is downloaded",
          "The marker the last run wrote is found, so the run ends after the manifest.")
    show(box.run("veltoup", timeout=60))

    title("dako on the same device: 1.5.0 is announced, higher than the installed 1.4.2; it ends",
          "dako does not start the daemon while a newer version waits (daemon runs: 0).")
    fx.install_miner(box, "exit 0")
    show(box.run("dako", timeout=60))
    print(f"--- daemon runs: {len(fx.miner_runs(box))} ---")


def scene_launcher(demo: Demo) -> None:
    title("dako: no newer firmware; the daemon runs clean twice, then fails until the sixth failure",
          "Each start and end of the stub daemon, with its exit status (137: killed); dako "
          "starts it again each time and gives up after the sixth failure.")
    box = demo.device()
    fx.install(box, fv="1.5.0")
    fx.serve(box, fx.ok(fx.manifest(ver="1.5.0")))
    fx.install_miner(box, "exit 0", "exit 0", "exit 1", "exit 2", "kill -9 $$", "exit 1")
    result = box.run("dako", timeout=90)
    show(result)
    print("--- /var/log/mine.log after the last run ---")
    sys.stdout.write((box.var_log / "mine.log").read_text())

    title("dako: the update server announces a higher version; the daemon is not started",
          "The same refusal on a fresh device: the update comes first.")
    box = demo.device()
    fx.install(box, fv="1.4.2")
    fx.serve(box, fx.ok(fx.manifest(ver="1.5.0")))
    fx.install_miner(box, "exit 0")
    show(box.run("dako", timeout=60))
    print(f"--- daemon runs: {len(fx.miner_runs(box))} ---")


def scene_signed_update(demo: Demo, signed_bin_dir: Path, update_key: Path) -> None:
    release = publish(demo, "signed", f"http://update01.test:{fx.UPDATE_PORT}/pkg/",
                      expires="2099-01-01T00:00:00Z")
    title("veltopack sign and verify: the release key signs the manifest's exact bytes",
          "The signature file veltopack writes, and its check against the public key.")
    sys.stdout.write(demo.veltopack.run("sign", "--key", update_key, release.manifest).stdout)
    public = demo.scratch / "signed" / "update.pub"
    subprocess.run(["openssl", "pkey", "-in", str(update_key), "-pubout", "-out", str(public)],
                   check=True)
    sys.stdout.write(demo.veltopack.run("verify", "--key", public, release.manifest).stdout)

    def serve(box, manifest: bytes, package: bytes) -> None:
        fx.serve_tree(box, {"fw/manifest.json": manifest,
                            "fw/manifest.json.sig": release.signature.read_bytes(),
                            f"pkg/{release.package.name}": package},
                      per_file={f"pkg/{release.package.name}": {"rate": 4_000_000}})

    def show_requests(result) -> None:
        print("--- requests the update server received ---")
        for request in fx.requests(result):
            print(f"  {request['method']} {request['path']}  {request['status']}")

    title("A build with the update key: veltoup checks manifest.json.sig, then installs 1.5.0",
          "The requests show the signature fetched beside the manifest, before the package.")
    box = demo.device(bin_dir=signed_bin_dir)
    fx.install(box, fv="1.4.2")
    (box.fsapp / "update").mkdir(parents=True, exist_ok=True)
    serve(box, release.manifest.read_bytes(), release.package.read_bytes())
    result = box.run("veltoup", timeout=120)
    show(result)
    show_requests(result)
    show_calls(result)

    title("The same build, a forgery: someone answering for the update server offers 9.9.9 "
          "with a package of their own under the genuine signature",
          "The error line is meant: the signature does not match the changed manifest, so "
          "veltoup refuses it and never asks for the package (see the requests).")
    forged = release.manifest.read_bytes().replace(b'"ver": "1.5.0"', b'"ver": "9.9.9"')
    box = demo.device(bin_dir=signed_bin_dir)
    fx.install(box, fv="1.4.2")
    serve(box, forged, b"not the publisher's package")
    result = box.run("veltoup", timeout=60)
    show(result)
    show_requests(result)
    show_calls(result)


# The bad record first: it is dropped as soon as it is taken, so its line comes before the
# good records' lines, in the order they were pushed.
SAMPLES = [
    b"not a journal record",
    ff.message(("mcid", "20417"), ("utc", "093015.00"), ("Seq", 41), ("veltoCount", "3"),
               ("veltoCheck", "OK"), ("latitude", "37.5665"), ("longitude", "126.9780"),
               ("posstatus", "A"), ("distance", "1500"), ("speed", "60"), ("veltodata", "12"),
               ("veltocalc", "K"), ("bootid", device_files.BOOT_ID), ("cal_yn", "1")),
    ff.message(("mcid", "20417"), ("utc", "093016.00"), ("Seq", 42), ("veltoCount", "4"),
               ("veltoCheck", "OK"), ("latitude", "37.5666"), ("longitude", "126.9781"),
               ("posstatus", "A"), ("distance", "1517"), ("speed", "61"), ("veltodata", "13"),
               ("veltocalc", "K"), ("bootid", "from-an-earlier-boot"), ("cal_yn", "1")),
]


def scene_forwarders(demo: Demo) -> None:
    tls = demo.ca.issue(demo.journal_host, demo.scratch / "journal-tls")
    for program, queue in (("fenu", "velto0"), ("wisk", "velto1")):
        title(f"{program}: forwarding records from {queue} to the HTTPS journal server",
              "Three records are pushed. The first is deliberately not a journal record: its "
              "\"UNMARSHAL ERROR\" line is meant, and the record is dropped without a post. "
              "Each good record's digest line ends with the server's answer (200 OK); the "
              "second comes from an earlier boot, so its line starts with [9] and its cal_yn "
              "is posted as 9.")
        box = demo.device()
        box.write(SETTINGS_PATH, device_files.render_ini(changed(
            {"velto": {"SOC": "0", "TEST": "0"}, "network": {"MQNET": ff.MQNET}})))
        box.servers += [ff.redis_server(), ff.journal_server(*tls)]
        push = ff.redis_commands(ff.rpush(box.directory / "records", queue, SAMPLES))
        result = box.run(program, timeout=60, during=[sandboxing.Action.command(push)],
                         stop_when=ff.digest_ended_by("093016.00"))
        show(result)
        print("--- what the journal server received ---")
        for post in ff.posts(result):
            print(f"  {post['method']} {post['path']}  {post['body'].decode()}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", required=True, type=Path)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--signed-bin-dir", type=Path,
                        help="programs built with an update key, for the signed scenes")
    parser.add_argument("--update-key", type=Path,
                        help="the private key matching that build's update key")
    args = parser.parse_args()
    if bool(args.signed_bin_dir) != bool(args.update_key):
        parser.error("--signed-bin-dir and --update-key go together")

    reason = sandboxing.unavailable_reason()
    if reason:
        print(f"cannot run the demo: {reason}", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="velto-demo-") as scratch:
        demo = Demo(Path(scratch), args.bin_dir.resolve(), shlex.split(args.emulator))
        scene_startup(demo)
        scene_updater(demo)
        scene_whole_update(demo)
        scene_launcher(demo)
        scene_forwarders(demo)
        if args.signed_bin_dir:
            scene_signed_update(demo, args.signed_bin_dir.resolve(), args.update_key.resolve())
        else:
            title("Signed updates: skipped (give --signed-bin-dir and --update-key)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
