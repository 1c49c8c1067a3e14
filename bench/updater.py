"""Package handling speed and memory of the updater `veltoup`.

  bench/run updater [--size MiB] [--rss | --rate RATE] [--arch armhf]

Inside the end-to-end sandbox (tests/harness/sandbox.py), on a sun8i board (no
remount pauses), with nginx serving the manifest and the packages on the
namespace's loopback. A package holds --size MiB of random bytes in four files,
as tar.gz and as tar.xz.
- default: veltoup does its whole run (manifest, download, SHA-256 check,
  extraction, marker, removal of the package). The reference is the standard
  tools doing the same work in one shell command: curl, sha256sum, tar, then
  `sync -f` and rm, because veltoup flushes the extracted files to storage
  before it writes its marker and removes the package at the end. The two
  take turns for three rounds. veltoup's time counts from its update summary,
  after which the package work starts; its start-up before it (settings,
  probe, manifest) is timed from the same output, shown apart and not counted.
  Reported: each side's median and the median of the rounds' ratios
  reference / veltoup (1.0: as fast as the standard tools).
- --rss: veltoup's peak resident memory (GNU time's %M) for a 1 MiB and
  a --size MiB package of each kind; the growth shows whether a package is
  ever held in memory.
- --rate RATE: the package over a slow link. nginx sends the package at RATE
  bytes per second (its limit_rate; a k or m suffix multiplies by 1024 or
  1024 * 1024), a 12 MiB one unless --size says otherwise. The reference is
  curl alone downloading it; veltoup does its whole run as above. The two take
  turns for five rounds, each round starting with the other side. Reported:
  each side's median, the median of the rounds' ratios veltoup / curl (1.0:
  the run costs nothing beyond the download; the goal is at most 1.05), and
  where veltoup's time after its download goes (digest lines, extraction,
  flush, marker and removal), taken from when its lines arrive.
- --link: the package over bad links of the emulated link (tests/harness/link.py,
  vde2's wirefilter): a link cut every 2 MiB (the package server closes each
  answer after 2 MiB), a 400 ms round trip, and 1 % loss in each direction
  (paced at 2 MiB/s). On
  each, veltoup's whole run is set against `curl --retry 30 --retry-all-errors
  -C -` downloading the same 10 MiB package (unless --size says otherwise) from
  the same far server, taking turns over three rounds. Reported: each side's
  median time (veltoup's download and its whole run from the summary on), the
  ratio veltoup's download / curl (goal at most 1.05), and the body bytes the
  server sent to each against the package's size (goal at most 1.01). curl's
  --retry does not resume within its run (it throws away what it wrote and asks
  again from where it began), so it is run once per link within 60 s, and the
  time reference is `curl -C -` started again at once after each failure.
- --arch armhf: the armhf build (build-armhf/), veltoup under qemu-arm; only
  the ratios mean something there.

This module is the driver: it writes the packages and the plan, makes the sandbox and prints
the report; the measuring side, bench/updater_inside.py, runs inside the sandbox.
Prints a short report; exits 0 when everything was measured, 1 otherwise (the
run directory is then kept and named).
"""

from __future__ import annotations

import argparse
import hashlib
import io
import json
import random
import shutil
import statistics
import sys
import tarfile
import tempfile
from pathlib import Path
from urllib.parse import urlsplit

from bench import bench_sandbox as bench
from tests.harness import device_files
from tests.harness import link
from tests.harness import nginx
from tests.harness import sandbox as sandboxing
from tests.harness import update_fixtures as fx
from tests.harness.local_ca import LocalCA

BENCHMARK = "updater"
HERE = Path(__file__).resolve().parent
REPO = HERE.parent

MIB = 1 << 20
DEFAULT_SIZE_MIB = 64
RATE_SIZE_MIB = 12
RATE_ROUNDS = 5
GOAL_RATE_RATIO = 1.05
LINK_SIZE_MIB = 10
LINK_ROUNDS = 3
GOAL_LINK_BYTES = 1.01
# The far package server that closes every answer after 2 MiB, beside the plain one.
CUT_PORT = fx.PACKAGE_PORT + 1
CUT_EVERY = 2 * (1 << 20)
# The links: the wirefilter's shape, and the far server's port.
LINKS = [
    {"name": "cut every 2 MiB", "rtt": 0, "loss": 0, "bandwidth": None, "port": CUT_PORT},
    {"name": "400 ms round trip", "rtt": 400, "loss": 0, "bandwidth": None,
     "port": fx.PACKAGE_PORT},
    # Paced, so that the transfer lasts seconds and each loss costs a recovery, as behind a
    # cell's bottleneck; unpaced, the loopback recovers before anything can be measured.
    {"name": "1 % loss each way at 2 MiB/s", "rtt": 0, "loss": 1, "bandwidth": 2 * (1 << 20),
     "port": fx.PACKAGE_PORT},
]
LINK_SLOWEST_RATE = 100_000
# How long curl's own --retry is given on each link.
CURL_RETRY_LIMIT = 60.0
RSS_SMALL_MIB = 1
FILES = 4
FORMATS = ("gz", "xz")
ROUNDS = 3
OFFERED = "1.5.0"
WORKDIR = "/fsapp/download"
MARKER = f"{fx.INSTALL_DIR}/touch.json"
# Every run inside is bounded; a side slower than this is reported as stuck.
SLOWEST_RATE = 2 * MIB
RUN_MARGIN = 30.0

GOAL_RSS_GROWTH_KIB = 1024


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", choices=("native", "armhf"), default="native")
    parser.add_argument("--build-dir", type=Path,
                        help="default: build/, or build-armhf/ with --arch armhf")
    parser.add_argument("--veltoup", type=Path,
                        help="measure this veltoup instead of the build's (an earlier one, say); "
                        "the build still gives the deployment values")
    parser.add_argument("--compare", type=Path,
                        help="with --rate: another veltoup (an earlier build, say) that takes "
                        "its turns in the same rounds and is reported beside")
    parser.add_argument("--size", type=int,
                        help=f"package size in MiB (at least {RSS_SMALL_MIB + 1}; default "
                        f"{DEFAULT_SIZE_MIB}, {RATE_SIZE_MIB} with --rate)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--rss", action="store_true",
                      help=f"measure peak memory with a {RSS_SMALL_MIB} MiB and a --size MiB "
                      "package instead")
    mode.add_argument("--rate", type=parse_rate,
                      help="serve the package at RATE bytes per second (k, m: KiB, MiB) and "
                      "measure the whole run against curl alone")
    mode.add_argument("--link", action="store_true",
                      help="measure the whole run against curl --retry -C - over a link cut "
                      "every 2 MiB, a 400 ms round trip and 1 %% loss")
    args = parser.parse_args()
    if args.size is None:
        args.size = (RATE_SIZE_MIB if args.rate else LINK_SIZE_MIB if args.link
                     else DEFAULT_SIZE_MIB)
    if args.size <= RSS_SMALL_MIB:
        parser.error(f"--size must be at least {RSS_SMALL_MIB + 1}")
    if args.compare and not args.rate:
        parser.error("--compare goes with --rate")
    if args.compare and not args.compare.is_file():
        return bench.fail(BENCHMARK, f"no veltoup at {args.compare}")
    emulator = []
    if args.arch == "armhf":
        qemu = shutil.which("qemu-arm")
        if qemu is None:
            return bench.fail(BENCHMARK, "qemu-arm is not installed (./dev setup installs it)")
        emulator = [qemu]

    build_dir = (args.build_dir or REPO / ("build-armhf" if emulator else "build")).resolve()
    veltoup = (args.veltoup or build_dir / "bin" / "veltoup").resolve()
    if not veltoup.is_file():
        return bench.fail(BENCHMARK, f"no veltoup at {veltoup} (./dev bench builds it)")
    values = bench.deployment(build_dir)
    if isinstance(values, str):
        return bench.fail(BENCHMARK, values)
    probe_url, probe_host = values.probe_url, values.probe_host
    probe_port = values.probe_port
    if probe_port in (fx.UPDATE_PORT, fx.PACKAGE_PORT):
        return bench.fail(BENCHMARK, f"the probe page's port {probe_port} is taken by the benchmark's server")

    scratch = Path(tempfile.mkdtemp(prefix="velto-bench-"))
    sizes = (RSS_SMALL_MIB, args.size) if args.rss else (args.size,)
    mode = "rss" if args.rss else "rate" if args.rate else "link" if args.link else "speed"
    what = {"rss": "peak memory", "speed": "package handling", "link": "bad links against curl",
            "rate": f"the whole run at {args.rate / MIB:g} MiB/s against curl" if args.rate
            else ""}[mode]
    print(f"updater benchmark ({args.arch}): {what}, "
          f"{' and '.join(map(str, sizes))} MiB of random bytes in {FILES} files ...", flush=True)
    try:
        www = scratch / "www"
        kinds = ("gz",) if args.link else FORMATS
        packages = [write_package(www / "pkg", mib, kind) for mib in sizes for kind in kinds]
        # Where the board's URL finds the manifest; the measuring side writes it per package.
        manifest = www / (urlsplit(fx.BOARD_URLS[fx.SUN8I]).path + fx.MANIFEST_PATH).lstrip("/")
        manifest.parent.mkdir(parents=True)
        box = make_sandbox(scratch, www, probe_host, urlsplit(probe_url).hostname, probe_port,
                           args.rate, args.link)
        rounds = RATE_ROUNDS if args.rate else LINK_ROUNDS if args.link else ROUNDS
        slowest = (min(SLOWEST_RATE, args.rate // 2) if args.rate
                   else LINK_SLOWEST_RATE if args.link else SLOWEST_RATE)
        plan = {
            "mode": mode,
            "veltoup": str(veltoup),
            "compare": str(args.compare.resolve()) if args.compare else None,
            "emulator": emulator,
            "manifest": str(manifest),
            "packages": packages,
            "rounds": rounds,
            "slowest_rate": slowest,
            "run_margin": RUN_MARGIN,
            "workdir": WORKDIR,
            "marker": MARKER,
            "package_url": fx.PACKAGE_URL,
            "package_host": fx.PACKAGE_HOST,
            "links": LINKS,
            "curl_retry_limit": CURL_RETRY_LIMIT,
            "link": str(REPO / "tests" / "harness" / "link.py"),
        }
        runs = len(packages) * (1 if args.rss else (3 if args.compare else 2) * rounds)
        if args.link:
            runs *= len(LINKS)
            limit_extra = len(LINKS) * CURL_RETRY_LIMIT
        else:
            limit_extra = 0.0
        limit = 60 + limit_extra + runs * (RUN_MARGIN + max(p["bytes"] for p in packages) / slowest)
        figures = bench.run_inside(box, "updater_inside.py", [], plan, limit, scratch)
    except bench.BenchError as e:
        return bench.fail(BENCHMARK, str(e))
    except sandboxing.SandboxError as e:
        return bench.fail(BENCHMARK, f"{e}\n(run kept in {scratch})")
    report = {"rss": report_rss, "speed": report_speed, "rate": report_rate,
              "link": report_link}[mode]
    print(report(figures))
    shutil.rmtree(scratch, ignore_errors=True)
    return 0


def parse_rate(text: str) -> int:
    """Bytes per second as nginx reads a size: digits, then k or m for 1024 or 1024 * 1024."""
    factor = {"k": 1024, "m": MIB}.get(text[-1:].lower(), 1)
    digits = text[:-1] if factor > 1 else text
    if not digits.isdigit() or int(digits) * factor < 64 * 1024:
        raise argparse.ArgumentTypeError(f"not a rate of at least 64k: {text!r}")
    return int(digits) * factor


# --- the device, its server and the packages -----------------------------------------

NGINX_PURPOSE = "Static files with ranges: the manifest and the packages, nothing logged."
NGINX_HTTP = """\
  sendfile on;
  default_type application/octet-stream;
  # The board's update server (manifest) and the package server, one root.
  server {{
    listen 127.0.0.1:{update_port};
    listen 127.0.0.1:{package_port};
    root {root};
    {package_rate}
  }}
  # The connectivity probe's page: any answer will do.
  server {{
    listen 127.0.0.1:{probe_port};
    location / {{ return 200 "probe page\\n"; }}
  }}
"""


def make_sandbox(scratch: Path, www: Path, probe_host: str, probe_url_host: str | None,
                 probe_port: int, rate: int | None, bad_links: bool = False) -> sandboxing.Sandbox:
    # Nothing here speaks TLS, but the sandbox always trusts a CA of its own.
    ca = LocalCA(scratch / "ca")
    box = sandboxing.Sandbox(scratch / "sandbox", bin_dir=HERE, ca=ca)
    device_files.install(box)
    fx.install(box, hardware=fx.SUN8I)
    for name in {probe_host, probe_url_host, fx.PACKAGE_HOST} - {None, ""}:
        box.hosts[name] = "127.0.0.1"
    (box.fsapp / Path(fx.INSTALL_DIR).relative_to("/fsapp")).mkdir(parents=True)
    nginx_conf = scratch / "nginx.conf"
    http = NGINX_HTTP
    if bad_links:
        # The packages come from far servers across the link instead.
        http = http.replace("    listen 127.0.0.1:{package_port};\n", "")
    nginx_conf.write_text(nginx.config(NGINX_PURPOSE, http.format(
        update_port=fx.UPDATE_PORT, package_port=fx.PACKAGE_PORT, root=www,
        probe_port=probe_port,
        # The slow link: nginx holds each package answer to the rate (the manifest is not
        # slowed). It pauses after each piece it sends for as long as the piece takes at the
        # rate; pieces of 256 KiB make the bytes arrive about evenly, as over a real link,
        # where its default of up to 2 MiB at once hands the client a second's worth in one
        # burst.
        package_rate=(f"location /pkg/ {{ limit_rate {rate}; sendfile_max_chunk 256k; }}"
                      if rate else ""))))
    box.servers.append(nginx.server(nginx_conf, fx.UPDATE_PORT))
    if bad_links:
        link.attach(box, fx.PACKAGE_HOST)
        for name, port, options in (("package-server", fx.PACKAGE_PORT, {}),
                                    ("package-cut", CUT_PORT, {"cut_every": CUT_EVERY})):
            config = scratch / f"{name}.json"
            config.write_text(json.dumps({"default": options}))
            box.servers.append(link.far(sandboxing.Server(name, [
                sandboxing.PYTHON, "-B", str(sandboxing.SERVERS / "package_server.py"),
                "--port", str(port), "--root", str(www), "--config", str(config),
                "--requests", f"{{logs}}/{name}.requests"], port)))
    return box


def write_package(directory: Path, mib: int, kind: str) -> dict:
    """A tar.gz or tar.xz of `mib` MiB of random bytes in FILES files under app/; returns
    what the measuring side needs to know of it, its manifest included."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / f"velto-{OFFERED}-{mib}m.tar.{kind}"
    rng = random.Random(f"{mib}{kind}")
    files = {f"app/part-{n}.bin": mib * MIB // FILES for n in range(FILES)}
    # The fastest settings: random bytes do not shrink, and only the stream format matters.
    options = {"preset": 0} if kind == "xz" else {"compresslevel": 1}
    with tarfile.open(path, f"w:{kind}", format=tarfile.PAX_FORMAT, **options) as tar:
        app = tarfile.TarInfo("app")
        app.type, app.mode = tarfile.DIRTYPE, 0o755
        tar.addfile(app)
        for name, size in files.items():
            entry = tarfile.TarInfo(name)
            entry.size, entry.mode, entry.mtime = size, 0o644, 1_700_000_000
            tar.addfile(entry, io.BytesIO(rng.randbytes(size)))
    with open(path, "rb") as f:
        digest = hashlib.file_digest(f, "sha256").hexdigest()
    return {"file": path.name, "kind": kind, "mib": mib, "bytes": path.stat().st_size,
            "sha256": digest, "files": files,
            "manifest": fx.manifest(ver=OFFERED, workdir=WORKDIR, url=fx.PACKAGE_URL,
                                    downfile=path.name, checksum=digest).decode()}


# --- the report ---------------------------------------------------------------------


def report_speed(f: dict) -> str:
    lines = [f"  {ROUNDS} rounds each; median seconds, the rounds in brackets"]
    for p in f["packages"]:
        rounds = p["rounds"]
        reference = [r["reference"] for r in rounds]
        work = [r["veltoup"] - r["startup"] for r in rounds]
        ratios = [a / b for a, b in zip(reference, work)]

        def row(label: str, values: list[float], digits: int = 3) -> str:
            return (f"    {label:<52}{statistics.median(values):.{digits}f}  ("
                    + ", ".join(f"{v:.{digits}f}" for v in values) + ")")

        unpack = "-xz" if p["kind"] == "gz" else "-xJ"
        lines += [
            f"  tar.{p['kind']}, {p['bytes'] / MIB:.1f} MiB",
            row(f"reference (curl, sha256sum, tar {unpack}, sync -f, rm)", reference),
            row("veltoup from its summary on", work),
            row("veltoup's start-up before it, not counted", [r["startup"] for r in rounds]),
            row("ratio reference / veltoup", ratios, 2),
        ]
    return "\n".join(lines)


def report_rate(f: dict) -> str:
    lines = [f"  {RATE_ROUNDS} rounds each, taking turns; median seconds, the rounds in brackets"]
    if f["compared"]:
        lines.append(f"  compared: {f['compared']}")

    def row(label: str, values: list[float], digits: int = 3) -> str:
        return (f"    {label:<52}{statistics.median(values):.{digits}f}  ("
                + ", ".join(f"{v:.{digits}f}" for v in values) + ")")

    for p in f["packages"]:
        curl = [r["curl"] for r in p["rounds"]]
        lines += [f"  tar.{p['kind']}, {p['bytes'] / MIB:.1f} MiB", row("curl alone", curl)]
        for side in ("veltoup", "compared") if f["compared"] else ("veltoup",):
            runs = [r[side] for r in p["rounds"]]
            work = [r["seconds"] - r["startup"] for r in runs]
            ratios = [b / a for a, b in zip(curl, work)]

            def span(first: str, last: str | None) -> list[float]:
                return [(r["seconds"] if last is None else r["steps"][last]) - r["steps"][first]
                        for r in runs]

            ratio = statistics.median(ratios)
            lines += [
                row(f"{side} from its summary on", work),
                row("  its download (summary to completion line)",
                    [r["steps"]["downloaded"] - r["startup"] for r in runs]),
                row("  after it: everything up to its end", span("downloaded", None)),
                row("    digest lines", span("downloaded", "digest")),
                row("    extraction", span("extraction", "last_file")),
                row("    flush to storage (syncfs)", span("last_file", "extracted")),
                row("    marker, package removal, exit", span("extracted", None)),
                row("  start-up before the summary, not counted", [r["startup"] for r in runs]),
                row(f"  ratio {side} / curl", ratios, 2)
                + f"  goal <= {GOAL_RATE_RATIO}: {bench.verdict(ratio <= GOAL_RATE_RATIO)}",
            ]
    return "\n".join(lines)


def report_link(f: dict) -> str:
    lines = [f"  {LINK_ROUNDS} rounds each, taking turns; median seconds (the rounds in "
             "brackets); body bytes the server sent / package"]

    def row(label: str, values: list[float], digits: int = 3) -> str:
        return (f"    {label:<56}{statistics.median(values):.{digits}f}  ("
                + ", ".join(f"{v:.{digits}f}" for v in values) + ")")

    for p in f["links"]:
        rounds = p["rounds"]
        again = [r["curl_again"]["seconds"] for r in rounds]
        download = [r["veltoup"]["steps"]["downloaded"] - r["veltoup"]["startup"] for r in rounds]
        whole = [r["veltoup"]["seconds"] - r["veltoup"]["startup"] for r in rounds]
        ratios = [d / c for d, c in zip(download, again)]
        retry = rounds[0]["curl_retry"]
        size = p["bytes"]
        veltoup_bytes = max(r["veltoup"]["sent"] for r in rounds) / size
        retry_text = (f"{retry['seconds']:.3f}" if retry["finished"]
                      else f"did not finish within {CURL_RETRY_LIMIT:g}s")
        lines += [
            f"  {p['name']}, {size / MIB:.1f} MiB",
            f"    {'curl --retry 30 --retry-all-errors -C - (once)':<56}{retry_text}  "
            f"({retry['gets']} GETs, {retry['sent'] / size:.3f} x the package sent)",
            row("curl -C -, started again at once after each failure", again),
            row("veltoup's download (summary to completion line)", download),
            row("veltoup from its summary on (digest, extraction too)", whole),
            row("  ratio veltoup's download / curl started again", ratios, 2)
            + f"  goal <= {GOAL_RATE_RATIO}: {bench.verdict(statistics.median(ratios) <= GOAL_RATE_RATIO)}",
            f"    bytes sent / package, the most of a round: curl started again "
            f"{max(r['curl_again']['sent'] for r in rounds) / size:.3f}, veltoup "
            f"{veltoup_bytes:.3f}  goal <= {GOAL_LINK_BYTES}: "
            f"{bench.verdict(veltoup_bytes <= GOAL_LINK_BYTES)}",
            f"    GETs per run: curl started again {[r['curl_again']['gets'] for r in rounds]}, "
            f"veltoup {[r['veltoup']['gets'] for r in rounds]}",
        ]
    return "\n".join(lines)


def report_rss(f: dict) -> str:
    lines = []
    for kind in FORMATS:
        small, large = (p for p in f["packages"] if p["kind"] == kind)
        growth = large["maxrss_kib"] - small["maxrss_kib"]
        lines.append(f"  tar.{kind}  peak RSS with {small['mib']} MiB {small['maxrss_kib']} KiB, "
                     f"with {large['mib']} MiB {large['maxrss_kib']} KiB   growth {growth} KiB   "
                     f"goal < {GOAL_RSS_GROWTH_KIB} KiB: {bench.verdict(growth < GOAL_RSS_GROWTH_KIB)}")
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
