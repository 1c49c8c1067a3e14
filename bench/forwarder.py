"""Upload rate, CPU cost, memory and idle cost of the journal forwarder `fenu`.

  bench/run forwarder [--records N] [--rss | --callgrind] [--arch armhf]

Inside the end-to-end sandbox (tests/harness/sandbox.py), with redis-server and
an nginx journal endpoint on the namespace's loopback:
- default: N records (about 890 bytes each, every member present) are pushed
  to the forwarder's list at once, and its rate until all N posts were
  answered and its CPU time per record are compared with two references run
  against the same servers:
  - the minimal forwarder (minimal_forwarder): each record taken from a list
    of its own filled with the same N records as fenu takes it (BLMOVE into an
    in-flight list, and RPOP of that list once the post was answered), the
    record's upload body posted over one kept-alive connection with the
    forwarder's libcurl settings, one line written per record; the bodies are
    the ones fenu posts, read into memory beforehand, so nothing is decoded or
    encoded. This is the work a forwarder that loses no record cannot avoid.
    The same with one BLPOP per record instead, a forwarder that may lose the
    record in flight, shows what the guarantee costs.
  - the ceiling (post_ceiling): the same N bodies posted back to back from
    memory over one kept-alive connection, without Redis: the upper bound.
  The four take turns for five rounds; each ratio is the median of the
  rounds' ratios, shown with its spread. Then the forwarder's CPU time while it
  waits on the empty list, and its drain: the journal endpoint stops answering,
  a backlog of 1,000 records arrives, and once it answers again the records per
  second from the first delivered to the last.
- --rss: peak resident memory (VmHWM) after 1,000 and after 100,000 records.
- --callgrind: instructions per record of each of the three, counted by
  valgrind's callgrind in each program's record loop over one round of N
  records (1,000 by default): repeatable where CPU time is not.
- --arch armhf: the armhf build (build-armhf/), every program under qemu-arm.
  Absolute figures under emulation say little; the CPU ratios do.
- after the default rows, natively, the drain over the emulated link
  (tests/harness/link.py: vde2's wirefilter between the device's namespace and
  the journal endpoint's): at 0, 50, 150 and 400 ms round trip, to an
  HTTP/1.1-only journal endpoint and to one offering HTTP/2 by ALPN, the
  records per second of fenu over a backlog of 300 records (timed from its
  first answered record to its last, within a window of 25 s) against the
  minimal forwarder, which posts one record per round trip; and the bytes on
  the link per record of fenu's runs, both directions, every frame whole
  (Ethernet, IP, TCP, TLS with its handshake, HTTP), against the body.
  --link-only runs just these rows; --no-link leaves them out.

Prints a short report; exits 0 when everything was measured, 1 otherwise (the
run directory is then kept and named).
"""

from __future__ import annotations

import argparse
import json
import random
import shutil
import sys
import tempfile
import uuid
from pathlib import Path
from urllib.parse import urlsplit

from bench import bench_sandbox as bench
from tests.harness import device_files
from tests.harness import link
from tests.harness import nginx
from tests.harness import sandbox as sandboxing
from tests.harness.local_ca import LocalCA

BENCHMARK = "forwarder"
HERE = Path(__file__).resolve().parent
REPO = HERE.parent

DEFAULT_RECORDS = 20_000
# CPU time is read in clock ticks; this many records keep the error under one per cent.
MIN_RECORDS = 20_000
# Emulated, each record costs several times more ticks.
DEFAULT_RECORDS_EMULATED = 5_000
MIN_RECORDS_EMULATED = 5_000
RSS_FIRST = 1_000
RSS_TOTAL = 100_000
REDIS_PORT = 6379
MINIMAL_LIST = "bench-minimal"
STATUS_PORT = 8081
JOURNAL_PATH = "/BYVZULRequestJournal.json"
# Every wait of the driver is bounded; a forwarder slower than this many records a
# second is reported as stuck rather than waited for.
SLOWEST_RATE = 200
IDLE_SECONDS = 5.0
ROUNDS = 5
CALLGRIND_RECORDS = 1_000
# Callgrind runs a program some fifty times slower.
CALLGRIND_SLOWEST_RATE = 10

GOAL_RATE_RATIO = 0.95  # of the minimal forwarder's rate, at least
GOAL_CPU_RATIO = 1.10  # of the minimal forwarder's CPU time per record, at most
DRAIN_RECORDS = 1_000
GOAL_RSS_GROWTH_KIB = 256
LINK_RTTS_MS = (0, 50, 150, 400)
LINK_BACKLOG = 300
LINK_WINDOW_SECONDS = 25
# The reference posts one record per round trip: this long a run (and at least this many
# records) times it well enough.
LINK_REFERENCE_SECONDS = 6
LINK_REFERENCE_LEAST = 15
# The journal endpoints of the link rows: whether each offers HTTP/2.
LINK_SERVERS = {"HTTP/1.1 only": False, "HTTP/2 offered": True}
# Of the reference's rate at these round trips, at least: with HTTP/2 offered, HTTP/1.1 only.
LINK_GOAL_RTTS_MS = (150, 400)
GOAL_LINK_RATIO = {"HTTP/2 offered": 8.0, "HTTP/1.1 only": 3.0}
# Ethernet 14, IPv4 20, TCP 20 with its timestamp option 12: what each frame adds to TLS.
LINK_FRAME_HEADERS = 66
GOAL_BYTES_RATIO_HTTP2 = 1.55  # bytes on the link per record over HTTP/2, of the body, at most


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", choices=("native", "armhf"), default="native")
    parser.add_argument("--build-dir", type=Path,
                        help="default: build/, or build-armhf/ with --arch armhf")
    parser.add_argument("--records", type=int,
                        help=f"records for the rate run (at least {MIN_RECORDS}, "
                        f"{MIN_RECORDS_EMULATED} with --arch armhf)")
    parser.add_argument("--rss", action="store_true",
                        help=f"measure peak memory after {RSS_FIRST} and {RSS_TOTAL} records "
                        "instead")
    parser.add_argument("--callgrind", action="store_true",
                        help="count instructions per record under valgrind instead "
                        f"(one round, {CALLGRIND_RECORDS} records unless --records)")
    parser.add_argument("--link-only", action="store_true",
                        help="only the drain over the delayed link")
    parser.add_argument("--no-link", action="store_true",
                        help="leave out the drain over the delayed link")
    parser.add_argument("--rtts", default=",".join(map(str, LINK_RTTS_MS)),
                        help="round-trip times of the link rows in ms, comma-separated")
    args = parser.parse_args()
    if args.link_only and (args.no_link or args.rss or args.callgrind):
        parser.error("--link-only runs the link rows alone")
    if args.callgrind and args.rss:
        parser.error("--callgrind and --rss measure apart")
    if args.callgrind and shutil.which("valgrind") is None:
        return bench.fail(BENCHMARK, "valgrind is not installed")
    emulated = args.arch == "armhf"
    least = MIN_RECORDS_EMULATED if emulated else MIN_RECORDS
    if args.callgrind:
        least = 1
        args.records = args.records or CALLGRIND_RECORDS
    if args.records is None:
        args.records = DEFAULT_RECORDS_EMULATED if emulated else DEFAULT_RECORDS
    if args.records < least:
        parser.error(f"--records must be at least {least}")
    emulator = []
    if emulated:
        qemu = shutil.which("qemu-arm")
        if qemu is None:
            return bench.fail(BENCHMARK, "qemu-arm is not installed (./dev setup installs it)")
        emulator = [qemu]

    build_dir = (args.build_dir or REPO / ("build-armhf" if emulated else "build")).resolve()
    fenu = build_dir / "bin" / "fenu"
    ceiling = build_dir / "bench" / "post_ceiling"
    minimal = build_dir / "bench" / "minimal_forwarder"
    for program in (fenu, ceiling, minimal):
        if not program.is_file():
            return bench.fail(BENCHMARK, f"{program.name} is not built in {build_dir} (./dev bench builds it)")
    values = bench.deployment(build_dir)
    if isinstance(values, str):
        return bench.fail(BENCHMARK, values)
    journal_host, probe_url, probe_host = values.journal_host, values.probe_url, values.probe_host
    probe_port = values.probe_port
    if probe_port in (443, REDIS_PORT, STATUS_PORT):
        return bench.fail(BENCHMARK, f"the probe page's port {probe_port} is taken by the benchmark's servers")

    scratch = Path(tempfile.mkdtemp(prefix="velto-bench-"))
    with_link = not (args.no_link or args.rss or args.callgrind or emulated)
    if args.link_only:
        return run_link(scratch, fenu, minimal, journal_host, probe_host, probe_url,
                        probe_port, parse_rtts(args.rtts))
    count = RSS_TOTAL if args.rss else args.records
    print(f"forwarder benchmark ({args.arch}): {'peak memory' if args.rss else 'upload rate'}, "
          f"{count} records ...", flush=True)
    try:
        records, bodies = write_records(scratch, count)
        box = make_sandbox(scratch, journal_host, probe_host, urlsplit(probe_url).hostname,
                           probe_port, scratch / "journal-down")
        plan = {
            "mode": "rss" if args.rss else "callgrind" if args.callgrind else "rate",
            "callgrind": args.callgrind,
            "fenu": str(fenu),
            "ceiling": str(ceiling),
            "minimal": str(minimal),
            "minimal_list": MINIMAL_LIST,
            "emulator": emulator,
            "records": str(records),
            "bodies": str(bodies),
            "count": count,
            "rss_first": RSS_FIRST,
            "redis_port": REDIS_PORT,
            "status_port": STATUS_PORT,
            "journal_url": f"https://{journal_host}{JOURNAL_PATH}",
            "journal_down_flag": str(scratch / "journal-down"),
            "drain_records": DRAIN_RECORDS,
            "slowest_rate": CALLGRIND_SLOWEST_RATE if args.callgrind else SLOWEST_RATE,
            "idle_seconds": IDLE_SECONDS,
            "rounds": 1 if args.callgrind else ROUNDS,
        }
        # Above the sum of the driver's own limits: each pass over the records gets
        # 30 s plus the time at the slowest rate.
        limit = 120 + 3 * plan["rounds"] * (60 + count / plan["slowest_rate"])
        figures = bench.run_inside(box, "forwarder_inside.py", [], plan, limit, scratch)
    except bench.BenchError as e:
        return bench.fail(BENCHMARK, str(e))
    except sandboxing.SandboxError as e:
        return bench.fail(BENCHMARK, f"{e}\n(run kept in {scratch})")
    report = report_rss if args.rss else report_instructions if args.callgrind else report_rate
    print(report(figures))
    if args.callgrind:
        print(f"  callgrind's files (for callgrind_annotate) are kept in {scratch}")
        return 0
    shutil.rmtree(scratch, ignore_errors=True)
    if not with_link:
        return 0
    return run_link(Path(tempfile.mkdtemp(prefix="velto-bench-")), fenu, minimal, journal_host,
                    probe_host, probe_url, probe_port, parse_rtts(args.rtts))


def parse_rtts(text: str) -> list[int]:
    try:
        rtts = [int(part) for part in text.split(",")]
    except ValueError:
        raise SystemExit(f"forwarder benchmark: --rtts {text!r} is not a list of milliseconds")
    if not rtts or min(rtts) < 0:
        raise SystemExit("forwarder benchmark: --rtts needs round-trip times of 0 ms or more")
    return rtts


def run_link(scratch: Path, fenu: Path, minimal: Path, journal_host: str, probe_host: str,
             probe_url: str, probe_port: int, rtts: list[int]) -> int:
    """The drain over the emulated link, one sandbox run for each journal endpoint; prints its
    rows."""
    print(f"forwarder benchmark over an emulated link: {LINK_BACKLOG} records at "
          f"{', '.join(map(str, rtts))} ms round trip ...", flush=True)
    rows = []
    try:
        records, bodies = write_records(scratch, LINK_BACKLOG)
        for server, http2 in LINK_SERVERS.items():
            box = make_link_sandbox(scratch / ("http2" if http2 else "http1"), journal_host,
                                    probe_host, urlsplit(probe_url).hostname, probe_port, http2)
            plan = {
                "fenu": str(fenu),
                "minimal": str(minimal),
                "minimal_list": MINIMAL_LIST,
                "link": str(REPO / "tests" / "harness" / "link.py"),
                "interface": link.DEVICE_INTERFACE,
                "records": str(records),
                "bodies": str(bodies),
                "backlog": LINK_BACKLOG,
                "redis_port": REDIS_PORT,
                "journal_url": f"https://{journal_host}{JOURNAL_PATH}",
                "server": server,
                "rtts_ms": rtts,
                "window_seconds": LINK_WINDOW_SECONDS,
                "reference_seconds": LINK_REFERENCE_SECONDS,
                "reference_least": LINK_REFERENCE_LEAST,
            }
            limit = 120 + len(rtts) * (LINK_WINDOW_SECONDS + LINK_REFERENCE_SECONDS + 120)
            rows += bench.run_inside(box, "forwarder_link_inside.py", [], plan, limit,
                                     scratch)["rows"]
        figures = {"rows": rows,
                   "body_bytes": (bodies.stat().st_size - LINK_BACKLOG) / LINK_BACKLOG}
    except bench.BenchError as e:
        return bench.fail(BENCHMARK, str(e))
    except sandboxing.SandboxError as e:
        return bench.fail(BENCHMARK, f"{e}\n(run kept in {scratch})")
    print(report_link(figures))
    shutil.rmtree(scratch, ignore_errors=True)
    return 0


# --- the device and its servers ----------------------------------------------------

NGINX_PURPOSE = "A fast journal endpoint: 200 to every POST of a journal record, nothing logged."
NGINX_HTTP = """\
  keepalive_requests 10000000;
  keepalive_timeout 600s;
  default_type text/plain;
  server {{
    listen 127.0.0.1:443 ssl;
    server_name {journal_host};
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location = {journal_path} {{
      limit_except POST {{ deny all; }}
      # While the flag file exists, each post is met by a closed connection: no answer.
      if (-f {down_flag}) {{ return 444; }}
      return 200 "ok\\n";
    }}
    location / {{ return 404; }}
  }}
  # The connectivity probe's page: any answer will do.
  server {{
    listen 127.0.0.1:{probe_port};
    location / {{ return 200 "probe page\\n"; }}
  }}
  # Request and connection counts, to check that every post arrived over one connection.
  server {{
    listen 127.0.0.1:{status_port};
    location = /status {{ stub_status; }}
  }}
"""


def device_sandbox(scratch: Path, journal_host: str, *names: str | None
                   ) -> tuple[sandboxing.Sandbox, Path, Path]:
    """A sandbox with the device installed, the journal host and the other names on its
    loopback, and Redis at REDIS_PORT; with the journal's certificate and key."""
    ca = LocalCA(scratch / "ca")
    cert, key = ca.issue(journal_host, scratch / "journal-tls")
    box = sandboxing.Sandbox(scratch / "sandbox", bin_dir=HERE, ca=ca)
    for name in {journal_host, *names} - {None, ""}:
        box.hosts[name] = "127.0.0.1"
    device_files.install(box)
    # Plain settings (SOC 0) keep MQTTHTTP at "1"; the board sets would turn uploads off.
    box.write(device_files.SETTINGS_PATH, device_files.render_ini(device_files.changed({
        "velto": {"SOC": "0"},
        "network": {"MQNET": f"127.0.0.1:{REDIS_PORT}", "MQTTHTTP": "1"},
    })))
    return box, cert, key


def make_sandbox(scratch: Path, journal_host: str, probe_host: str, probe_url_host: str | None,
                 probe_port: int, down_flag: Path) -> sandboxing.Sandbox:
    box, cert, key = device_sandbox(scratch, journal_host, probe_host, probe_url_host)
    nginx_conf = scratch / "nginx.conf"
    nginx_conf.write_text(nginx.config(NGINX_PURPOSE, NGINX_HTTP.format(
        journal_host=journal_host, cert=cert, key=key, journal_path=JOURNAL_PATH,
        probe_port=probe_port, status_port=STATUS_PORT, down_flag=down_flag)))
    box.servers.append(sandboxing.Server(
        "redis", ["redis-server", "--bind", "127.0.0.1", "--port", str(REDIS_PORT),
                  "--save", "", "--appendonly", "no", "--dir", "{run}"], REDIS_PORT))
    box.servers.append(nginx.server(nginx_conf, 443))
    return box


NGINX_LINK_PURPOSE = "A journal endpoint across the emulated link: 200 to every POST."
NGINX_LINK_HTTP = """\
  keepalive_requests 10000000;
  keepalive_timeout 600s;
  default_type text/plain;
  server {{
    listen 127.0.0.1:443 ssl{http2};
    server_name {journal_host};
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location = {journal_path} {{
      limit_except POST {{ deny all; }}
      return 200 "ok\\n";
    }}
    location / {{ return 404; }}
  }}
"""
NGINX_PROBE_PURPOSE = "The connectivity probe's page: any answer will do."
NGINX_PROBE_HTTP = """\
  server {{
    listen 127.0.0.1:{probe_port};
    location / {{ return 200 "probe page\\n"; }}
  }}
"""


def make_link_sandbox(scratch: Path, journal_host: str, probe_host: str,
                      probe_url_host: str | None, probe_port: int,
                      http2: bool) -> sandboxing.Sandbox:
    """The sandbox of the link rows: the journal endpoint (nginx, offering HTTP/2 or not) across
    the emulated link; Redis and the probe page on the device's loopback."""
    ca = LocalCA(scratch / "ca")
    cert, key = ca.issue(journal_host, scratch / "journal-tls")
    box = sandboxing.Sandbox(scratch / "sandbox", bin_dir=HERE, ca=ca)
    for name in {probe_host, probe_url_host} - {None, ""}:
        box.hosts[name] = "127.0.0.1"
    link.attach(box, journal_host)
    device_files.install(box)
    box.write(device_files.SETTINGS_PATH, device_files.render_ini(device_files.changed({
        "velto": {"SOC": "0"},
        "network": {"MQNET": f"127.0.0.1:{REDIS_PORT}", "MQTTHTTP": "1"},
    })))
    journal_conf, probe_conf = scratch / "nginx-journal.conf", scratch / "nginx-probe.conf"
    journal_conf.write_text(nginx.config(NGINX_LINK_PURPOSE, NGINX_LINK_HTTP.format(
        journal_host=journal_host, cert=cert, key=key, journal_path=JOURNAL_PATH,
        http2=" http2" if http2 else "")))
    probe_conf.write_text(nginx.config(NGINX_PROBE_PURPOSE, NGINX_PROBE_HTTP.format(
        probe_port=probe_port), pid="nginx-probe.pid"))
    box.servers.append(sandboxing.Server(
        "redis", ["redis-server", "--bind", "127.0.0.1", "--port", str(REDIS_PORT),
                  "--save", "", "--appendonly", "no", "--dir", "{run}"], REDIS_PORT))
    box.servers.append(nginx.server(probe_conf, probe_port, "nginx-probe"))
    box.servers.append(link.far(nginx.server(journal_conf, 443)))
    return box


# --- the records ---------------------------------------------------------------------

# The 29 members of the upload form, in the order the forwarder writes them.
UPLOAD_KEYS = ("mcid", "mcsid", "mctype", "uuid", "fv", "jtype", "Seq", "date", "utc", "sid",
               "posstatus", "latitude", "longitude", "speed", "altitude", "geoid", "distance",
               "veltodata", "veltocalc", "soc", "voltage", "ecurrent", "temperature", "CO2",
               "totalDistance", "veltoCheck", "veltoCount", "cal_yn", "checksum")


def journal_record(rng: random.Random, seq: int) -> dict:
    """A journal record as the device's collector queues it: every member, about 890 bytes."""
    second = seq % 86_400
    utc = f"{second // 3600:02}{second // 60 % 60:02}{second % 60:02}.{rng.randrange(100):02}"
    lat = 37.5 + rng.random() * 0.1
    lon = 126.9 + rng.random() * 0.1
    return {
        "mcid": "20417", "mcsid": "3", "mctype": "BUS", "uuid": random_uuid(rng),
        "model": "VX-200", "fv": "1.4.2", "mfdt": "20230115", "jtype": "1", "tv": "3",
        "vh": "12", "vy": "2023", "Seq": seq, "date": "20240611", "utc": utc,
        "sid": f"20240611{device_files.SERIAL}-{random_uuid(rng)}",
        "posstatus": "A", "latitude": f"{lat:.6f}", "longitude": f"{lon:.6f}",
        "speed": f"{rng.uniform(0, 80):.1f}", "altitude": f"{rng.uniform(20, 60):.1f}",
        "geoid": "18.9", "quality": "1", "sats": f"{rng.randrange(4, 13):02}",
        "satsinfo": "", "hdop": f"{rng.uniform(0.6, 2):.2f}", "gsapdop": f"{rng.uniform(1, 3):.2f}",
        "gsahdop": f"{rng.uniform(0.6, 2):.2f}", "gsavdop": f"{rng.uniform(0.8, 2.5):.2f}",
        "gsvinfo": "", "distance": f"{rng.uniform(0, 5000):.2f}",
        "veltodata": str(rng.randrange(3)),
        "veltocalc": str(rng.randrange(2)), "soc": str(rng.randrange(20, 100)),
        "voltage": f"{rng.uniform(48, 54):.1f}", "ecurrent": f"{rng.uniform(0, 40):.1f}",
        "temperature": f"{rng.uniform(15, 45):.1f}", "CO2": str(rng.randrange(400, 900)),
        "totalDistance": f"{rng.uniform(1e4, 9e4):.1f}", "veltoCheck": str(rng.randrange(2)),
        "veltoCount": str(rng.randrange(200)), "reqLatitude": f"{lat:.6f}",
        "reqLongitude": f"{lon:.6f}", "reqAltitude": "0", "reqSpeed": "0",
        # The device's own boot id, so the forwarder leaves cal_yn as it is.
        "bootid": device_files.BOOT_ID, "cal_yn": "1", "checksum": f"{rng.getrandbits(32):08x}",
    }


def random_uuid(rng: random.Random) -> str:
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def encode(value: dict) -> str:
    return json.dumps(value, separators=(",", ":"))


def write_records(scratch: Path, count: int) -> tuple[Path, Path]:
    """Writes the queue elements and the bodies the forwarder will post for them, one a line."""
    rng = random.Random(20417)
    records = [journal_record(rng, seq) for seq in range(1, count + 1)]
    records_path = scratch / "records.jsonl"
    bodies_path = scratch / "bodies.jsonl"
    records_path.write_text("".join(encode(r) + "\n" for r in records))
    bodies_path.write_text("".join(encode({k: r[k] for k in UPLOAD_KEYS}) + "\n" for r in records))
    return records_path, bodies_path


# --- the report ---------------------------------------------------------------------


def median(values: list[float]) -> float:
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def report_rate(f: dict) -> str:
    n = f["count"]
    rounds = f["rounds"]
    connections = sum(r["fenu"]["new_connections"] for r in rounds)

    def side(name: str, label: str) -> str:
        rates = [r[name]["rate"] for r in rounds]
        cpus = [r[name]["cpu_us"] for r in rounds]
        return (f"  {label:<32}{median(rates):6.0f} records/s ({min(rates):.0f}-{max(rates):.0f})"
                f"   {median(cpus):6.1f} us CPU/record ({min(cpus):.1f}-{max(cpus):.1f})")

    def ratio_of(name: str, reference: str, figure: str, goal: str = "") -> str:
        values = [r[name][figure] / r[reference][figure] for r in rounds]
        return (f"{median(values):.2f} ({min(values):.2f}-{max(values):.2f})" +
                (f"   {goal}" if goal else ""))

    def ratio(reference: str, figure: str, goal: str = "") -> str:
        return ratio_of("fenu", reference, figure, goal)

    rate_met = median([r["fenu"]["rate"] / r["minimal"]["rate"] for r in rounds]) >= GOAL_RATE_RATIO
    cpu_met = median([r["fenu"]["cpu_us"] / r["minimal"]["cpu_us"] for r in rounds]) \
        <= GOAL_CPU_RATIO
    idle = f["idle"]
    return "\n".join([
        f"  {n} records, {f['record_bytes'] // n} bytes each on the list, "
        f"{f['body_bytes'] // n} bytes posted; {len(rounds)} rounds, median (lowest-highest)",
        side("ceiling", "ceiling (posts from memory)"),
        side("minimal_pop", "minimal forwarder, BLPOP only"),
        side("minimal", "minimal forwarder"),
        side("fenu", "fenu") + f"   {connections} connection opened",
        f"  minimal / BLPOP only   rate {ratio_of('minimal', 'minimal_pop', 'rate')}",
        f"                         CPU  {ratio_of('minimal', 'minimal_pop', 'cpu_us')}",
        f"  fenu / minimal   rate {ratio('minimal', 'rate', f'goal >= {GOAL_RATE_RATIO}: ')}"
        f"{bench.verdict(rate_met)}",
        f"                   CPU  {ratio('minimal', 'cpu_us', f'goal <= {GOAL_CPU_RATIO}: ')}"
        f"{bench.verdict(cpu_met)}",
        f"  fenu / ceiling   rate {ratio('ceiling', 'rate')}",
        f"                   CPU  {ratio('ceiling', 'cpu_us')}",
        f"  idle on the empty list         {idle['cpu_ms']:.0f} ms CPU, {idle['wakeups']} wake-ups "
        f"in {idle['seconds']:.0f} s   goal none: {bench.verdict(idle['cpu_ms'] == 0)}",
        f"  drain after an outage          {f['drain']['count']} records in "
        f"{f['drain']['seconds']:.2f} s: {f['drain']['rate'] or 0:.0f} records/s",
    ])


def report_link(f: dict) -> str:
    body = f["body_bytes"]
    lines = [f"  records/s from the first answered record to the last; reference: one record "
             f"per round trip (minimal forwarder); bodies {body:.0f} bytes",
             f"  {'server':<16}{'RTT':>7}{'fenu':>10}{'reference':>11}{'ratio':>8}   "
             f"{'frames/record up + down = all':>30}  {'TLS+HTTP':>14}   goal"]
    for row in f["rows"]:
        fenu, reference = row["fenu"], row["reference"]
        ratio = fenu["rate"] / reference["rate"] if fenu["rate"] else 0.0
        link = fenu["link"]
        whole = (link["up"] + link["down"]) / fenu["count"]
        per_record = whole - LINK_FRAME_HEADERS * link["frames"] / fenu["count"]
        goal = ""
        if row["rtt_ms"] in LINK_GOAL_RTTS_MS:
            wanted = GOAL_LINK_RATIO[row["server"]]
            goal = f"rate >= {wanted:g} x: {bench.verdict(ratio >= wanted)}"
        if row["server"] == "HTTP/2 offered":
            met = per_record <= GOAL_BYTES_RATIO_HTTP2 * body
            goal += (", " if goal else "") + \
                f"bytes <= {GOAL_BYTES_RATIO_HTTP2} x body: {bench.verdict(met)}"
        counted = "" if fenu["all"] else f" ({fenu['count']} in the window)"
        lines.append(
            f"  {row['server']:<16}{row['rtt_ms']:>4} ms{fenu['rate'] or 0:>10.1f}"
            f"{reference['rate']:>11.1f}{ratio:>8.2f}   "
            f"{link['up'] / fenu['count']:>10.0f} + {link['down'] / fenu['count']:>5.0f} = "
            f"{whole:>5.0f} ({whole / body:.2f} x)  {per_record:>5.0f} ({per_record / body:.2f} x)"
            f"   {goal}{counted}")
    lines.append("  frames: the link interface's byte counters over fenu's run (Ethernet, IP, TCP, "
                 "TLS with its handshake, HTTP), divided by its records answered; TLS+HTTP: the "
                 f"same less {LINK_FRAME_HEADERS} bytes of Ethernet, IP and TCP headers a frame "
                 "(the goal's measure)")
    return "\n".join(lines)


def report_instructions(f: dict) -> str:
    n = f["count"]
    per_record = {}
    for name, counts in f["instructions"].items():
        if len(counts) != 1:
            raise SystemExit(f"forwarder benchmark: {len(counts)} callgrind counts of {name}")
        per_record[name] = counts[0] / n
    return "\n".join([
        f"  {n} records, instructions per record in each program's record loop (callgrind)",
        f"  ceiling (posts from memory)     {per_record['ceiling']:10.0f}",
        f"  minimal forwarder, BLPOP only   {per_record['minimal_pop']:10.0f}",
        f"  minimal forwarder               {per_record['minimal']:10.0f}",
        f"  fenu                            {per_record['fenu']:10.0f}",
        f"  fenu / minimal                  {per_record['fenu'] / per_record['minimal']:10.2f}",
        f"  fenu / ceiling                  {per_record['fenu'] / per_record['ceiling']:10.2f}",
    ])


def report_rss(f: dict) -> str:
    first, total = f["hwm_first_kib"], f["hwm_total_kib"]
    growth = total - first
    return "\n".join([
        f"  peak RSS after {f['rss_first']:>7} records   {first:8d} KiB",
        f"  peak RSS after {f['count']:>7} records   {total:8d} KiB   "
        f"(rate {f['rate']:.0f} records/s)",
        f"  growth                          {growth:8d} KiB   goal <= {GOAL_RSS_GROWTH_KIB} KiB: "
        f"{bench.verdict(growth <= GOAL_RSS_GROWTH_KIB)}",
    ])


if __name__ == "__main__":
    sys.exit(main())
