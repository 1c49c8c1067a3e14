"""A fleet's recovery from an outage of its journal endpoint, for each backoff jitter rule.

  bench/run fleet [--devices N] [--backlog B] [--capacity R] [--outage S] [--drain-limit S]
                  [--plot PATH]

Inside the end-to-end sandbox (tests/harness/sandbox.py): N devices (fleet_device:
the forwarder's record loop, each with a queue of its own in one redis-server)
post to one journal server (fleet_journal.py) behind nginx, which takes at
most R requests a second (limit_req, a small burst) and answers 503 with
Retry-After beyond that. The endpoint is down while every device's queue holds
B records and the devices start; after S seconds it comes back. Once a second
the benchmark reads the records the devices hold; nginx's access log gives the
answers by status and time, and the journal server's record the bodies taken.
The same is run with the pause drawn from the upper half of each backoff span
and from the whole span ("full jitter"). Prints per rule: records lost (must be
0) and repeated, the peak request rate after the recovery against the
capacity, the share of answers 503/429, the time until every backlog was empty
against the ideal (all records / capacity), and which rule did better; writes
a plot of request rate, answers by status and backlog over time, one panel per
rule (PNG, --plot; default docs/fleet-recovery.png).

Exits 0 when everything was measured, 1 otherwise (the run directory is then
kept and named).
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import sys
import tempfile
from collections import Counter
from pathlib import Path
from urllib.parse import urlsplit

from bench import bench_sandbox as bench
from bench import forwarder
from tests.harness import nginx
from tests.harness import sandbox as sandboxing

BENCHMARK = "fleet"
HERE = Path(__file__).resolve().parent
REPO = HERE.parent

DEFAULT_DEVICES = 200
# Fewer devices on a machine with fewer cores than this, in proportion.
DEFAULT_DEVICES_CORES = 8
DEFAULT_BACKLOG = 20
DEFAULT_CAPACITY = 100
DEFAULT_OUTAGE = 60
DEFAULT_DRAIN_LIMIT = 300
RETRY_AFTER_SECONDS = 5
REDIS_PORT = forwarder.REDIS_PORT  # where device_sandbox points the device
FRONT_PORT = 443
BACKEND_PORT = 8080
RULES = ("upper-half", "full-span")
RULE_NAMES = {"upper-half": "upper half of each span", "full-span": "whole span (full jitter)"}


def main() -> int:
    cores = os.cpu_count() or 1
    scaled = DEFAULT_DEVICES if cores >= DEFAULT_DEVICES_CORES else \
        max(10, DEFAULT_DEVICES * cores // DEFAULT_DEVICES_CORES)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--devices", type=int, default=scaled,
                        help=f"devices (default {DEFAULT_DEVICES}, fewer below "
                        f"{DEFAULT_DEVICES_CORES} cores)")
    parser.add_argument("--backlog", type=int, default=DEFAULT_BACKLOG,
                        help="records in each device's queue")
    parser.add_argument("--capacity", type=int, default=DEFAULT_CAPACITY,
                        help="requests a second the journal endpoint takes")
    parser.add_argument("--outage", type=float, default=DEFAULT_OUTAGE,
                        help="seconds the endpoint is down after the devices start")
    parser.add_argument("--drain-limit", type=float, default=DEFAULT_DRAIN_LIMIT,
                        help="seconds after the recovery before the run is ended")
    parser.add_argument("--plot", type=Path, default=REPO / "docs" / "fleet-recovery.png")
    parser.add_argument("--build-dir", type=Path, default=REPO / "build")
    args = parser.parse_args()
    if min(args.devices, args.backlog, args.capacity) < 1 or args.outage < 0:
        parser.error("devices, backlog and capacity must be positive, the outage not negative")
    build_dir = args.build_dir.resolve()
    fleet_device = build_dir / "bench" / "fleet_device"
    if not fleet_device.is_file():
        return bench.fail(BENCHMARK, f"fleet_device is not built in {build_dir} (./dev bench builds it)")
    values = bench.deployment(build_dir)
    if isinstance(values, str):
        return bench.fail(BENCHMARK, values)
    journal_host, probe_url, probe_host = values.journal_host, values.probe_url, values.probe_host
    probe_port = values.probe_port

    scratch = Path(tempfile.mkdtemp(prefix="velto-fleet-"))
    total = args.devices * args.backlog
    note = "" if args.devices == DEFAULT_DEVICES or "--devices" in " ".join(sys.argv) else \
        f" (scaled down from {DEFAULT_DEVICES} for {cores} cores)"
    print(f"fleet benchmark: {args.devices} devices{note}, {args.backlog} records each, "
          f"capacity {args.capacity}/s, outage {args.outage:g} s, rules {', '.join(RULES)} ...",
          flush=True)
    try:
        records = scratch / "records.jsonl"
        rng = random.Random(4417)
        records.write_text("".join(forwarder.encode(forwarder.journal_record(rng, seq)) + "\n"
                                   for seq in range(1, total + 1)))
        box, nginx_conf = make_sandbox(scratch, journal_host, probe_host,
                                       urlsplit(probe_url).hostname, probe_port, args)
        plan = {
            "device": str(fleet_device),
            "journal": str(HERE / "fleet_journal.py"),
            "nginx_conf": str(nginx_conf),
            "records": str(records),
            "devices": args.devices,
            "backlog": args.backlog,
            "rules": list(RULES),
            "seed": 7,
            "outage_seconds": args.outage,
            "drain_limit_seconds": args.drain_limit,
            "redis_port": REDIS_PORT,
            "front_port": FRONT_PORT,
            "backend_port": BACKEND_PORT,
        }
        limit = 120 + len(RULES) * (args.outage + args.drain_limit + 120)
        figures = bench.run_inside(box, "fleet_inside.py", [], plan, limit, scratch)
    except bench.BenchError as e:
        return bench.fail(BENCHMARK, str(e))
    except sandboxing.SandboxError as e:
        return bench.fail(BENCHMARK, f"{e}\n(run kept in {scratch})")
    summaries = [summarize(r, args.capacity) for r in figures["rules"]]
    print(report(summaries, args.capacity, total))
    plot(figures["rules"], summaries, args, args.plot)
    shown = args.plot.resolve()
    print(f"  plot written to {shown.relative_to(REPO) if shown.is_relative_to(REPO) else shown}")
    shutil.rmtree(scratch, ignore_errors=True)
    return 0


NGINX_PURPOSE = ("The fleet's journal endpoint: at most {capacity} requests a second passed "
                 "to the journal server, 503 with Retry-After beyond.")
NGINX_HTTP = """\
  keepalive_requests 10000000;
  keepalive_timeout 600s;
  default_type text/plain;
  log_format fleet '$msec $status';
  limit_req_zone $server_name zone=journal:1m rate={capacity}r/s;
  upstream journal {{
    server 127.0.0.1:{backend_port};
    keepalive 32;
  }}
  server {{
    listen 127.0.0.1:{front_port} ssl;
    server_name {journal_host};
    ssl_certificate {cert};
    ssl_certificate_key {key};
    access_log fleet-access.log fleet;
    location = {journal_path} {{
      limit_req zone=journal burst={burst} nodelay;
      limit_req_status 503;
      error_page 503 @shed;
      proxy_pass http://journal;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
    location @shed {{
      add_header Retry-After {retry_after} always;
      return 503 "busy\\n";
    }}
    location / {{ return 404; }}
  }}
"""


def make_sandbox(scratch: Path, journal_host: str, probe_host: str, probe_url_host: str | None,
                 probe_port: int, args) -> tuple[sandboxing.Sandbox, Path]:
    box, cert, key = forwarder.device_sandbox(scratch, journal_host, probe_host, probe_url_host)
    nginx_conf = scratch / "nginx.conf"
    nginx_conf.write_text(nginx.config(
        NGINX_PURPOSE.format(capacity=args.capacity),
        NGINX_HTTP.format(journal_host=journal_host, cert=cert, key=key,
                          journal_path=forwarder.JOURNAL_PATH, capacity=args.capacity,
                          burst=max(1, args.capacity // 10), retry_after=RETRY_AFTER_SECONDS,
                          front_port=FRONT_PORT, backend_port=BACKEND_PORT),
        connections=2 * args.devices + 128))
    box.servers.append(sandboxing.Server(
        "redis", ["redis-server", "--bind", "127.0.0.1", "--port", str(REDIS_PORT),
                  "--save", "", "--appendonly", "no", "--dir", "{run}",
                  "--maxclients", str(args.devices + 100)], REDIS_PORT))
    box.servers.append(sandboxing.probe_web_server(probe_port, status=200))
    return box, nginx_conf


def summarize(rule: dict, capacity: int) -> dict:
    recovered = rule["recovered"]
    after = [(t, status) for t, status in rule["answers"] if t >= recovered - 1]
    per_second = Counter(int(t) for t, _ in after)
    statuses = Counter(status for _, status in rule["answers"])
    shed = statuses[503] + statuses[429]
    answered = sum(statuses.values())
    drain = rule["emptied"] - recovered if rule["emptied"] is not None else None
    return {
        "rule": rule["rule"], "pushed": rule["pushed"], "lost": rule["lost"],
        "repeats": rule["repeats"], "received": rule["received"],
        "peak": max(per_second.values(), default=0), "answers": answered, "statuses": statuses,
        "shed_share": shed / answered if answered else 0.0, "drain": drain,
        "ideal": rule["pushed"] / capacity,
    }


def report(summaries: list[dict], capacity: int, total: int) -> str:
    lines = [f"  {'jitter rule':<28}{'lost':>6}{'repeats':>9}{'peak/s':>8}{'x cap':>7}"
             f"{'503/429':>9}{'drain s':>9}{'ideal s':>9}{'x ideal':>9}"]
    for s in summaries:
        drain = f"{s['drain']:.1f}" if s["drain"] is not None else "not done"
        over = f"{s['drain'] / s['ideal']:.2f}" if s["drain"] is not None else "-"
        lines.append(f"  {RULE_NAMES[s['rule']]:<28}{s['lost']:>6}{s['repeats']:>9}"
                     f"{s['peak']:>8}{s['peak'] / capacity:>7.2f}{s['shed_share']:>9.1%}"
                     f"{drain:>9}{s['ideal']:>9.1f}{over:>9}")
    for s in summaries:
        shown = ", ".join(f"{status}: {count}" for status, count in sorted(s["statuses"].items()))
        lines.append(f"  {s['rule']}: {s['answers']} answers ({shown}); journal server took "
                     f"{s['received']} bodies of {s['pushed']} records")
    lost = [s["lost"] for s in summaries]
    lines.append(f"  records lost: goal 0: {'met' if not any(lost) else 'MISSED'}")
    lines.append(f"  better rule: {better(summaries)}")
    return "\n".join(lines)


def better(summaries: list[dict]) -> str:
    """The rule that lost fewer records, then drained sooner, then shed fewer answers."""
    def key(s):
        return (s["lost"], s["drain"] if s["drain"] is not None else float("inf"),
                s["shed_share"], s["peak"])
    ranked = sorted(summaries, key=key)
    if len(ranked) < 2 or key(ranked[0]) == key(ranked[1]):
        return "neither (equal figures)"
    return (f"{RULE_NAMES[ranked[0]['rule']]} (fewer lost, then sooner drained, then fewer "
            f"503/429, then lower peak)")


def plot(rules: list[dict], summaries: list[dict], args, path: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, panels = plt.subplots(len(rules), 1, figsize=(10, 4 * len(rules)), sharex=True,
                                  squeeze=False)
    for panel, rule, summary in zip(panels[:, 0], rules, summaries):
        end = rule["samples"][-1]["t"] if rule["samples"] else 1
        seconds = range(int(end) + 2)
        by_status: dict[int, Counter] = {}
        for t, status in rule["answers"]:
            by_status.setdefault(status, Counter())[int(t)] += 1
        bottom = [0] * len(seconds)
        for status in sorted(by_status):
            heights = [by_status[status][s] for s in seconds]
            panel.bar(seconds, heights, width=1.0, bottom=bottom, align="edge",
                      label=f"answers {status}/s")
            bottom = [b + h for b, h in zip(bottom, heights)]
        syn_times = [s["t"] for s in rule["samples"]]
        syn_counts = [s["syns"] for s in rule["samples"]]
        attempts = [max(0, b - a) / max(1e-9, tb - ta) for a, b, ta, tb in
                    zip(syn_counts, syn_counts[1:], syn_times, syn_times[1:])]
        panel.plot(syn_times[1:], attempts, color="black", linewidth=1,
                   label="connection attempts/s (cut at the top)")
        panel.axhline(args.capacity, color="grey", linestyle="--", linewidth=1,
                      label=f"capacity {args.capacity}/s")
        panel.axvline(rule["recovered"], color="green", linestyle=":", label="endpoint back")
        panel.set_ylabel("per second")
        # The first tries of a fleet that starts together would flatten the rest.
        panel.set_ylim(0, max(2.5 * args.capacity, 1.2 * summary["peak"]))
        backlog = panel.twinx()
        backlog.plot(syn_times, [s["backlog"] for s in rule["samples"]], color="red",
                     label="records held by the devices")
        backlog.set_ylabel("records held")
        backlog.set_ylim(bottom=0)
        drain = f"{summary['drain']:.0f} s" if summary["drain"] is not None else "not done"
        panel.set_title(f"jitter: {RULE_NAMES[rule['rule']]}: lost {summary['lost']}, "
                        f"peak {summary['peak']}/s, 503/429 {summary['shed_share']:.0%}, "
                        f"drain {drain} (ideal {summary['ideal']:.0f} s)")
        handles, labels = panel.get_legend_handles_labels()
        more, more_labels = backlog.get_legend_handles_labels()
        panel.legend(handles + more, labels + more_labels, loc="upper left", fontsize=8)
    panels[-1, 0].set_xlabel("seconds since the devices started (endpoint down until the "
                             "dotted line)")
    figure.suptitle(f"{args.devices} devices, {args.backlog} records each, outage "
                    f"{args.outage:g} s, capacity {args.capacity} requests/s")
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=80)


if __name__ == "__main__":
    sys.exit(main())
