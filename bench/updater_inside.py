#!/usr/bin/python3
"""The updater benchmark's measuring side, run inside the sandbox namespace with nginx (and,
for the bad links, the far package servers across the emulated link) already listening.

Usage: updater_inside.py PLAN.json   (written by updater.py)

Runs veltoup and the references the plan names, package by package and round by round,
checks that each did the whole work, and writes the figures to bench-result.json in the
working directory ({"error": ...} when it could not). Every run is bounded in time.
"""

from __future__ import annotations

import hashlib
import json
import os
import selectors
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

from measuring import FAILURES, BenchError, write_figures

TIME = "/usr/bin/time"
REFERENCE_DIR = "/fsapp/reference"
# The line that opens veltoup's package work, spelled as veltoup prints it.
SUMMARY = b"//              Update Infomation              //"
# Lines that mark the steps of veltoup's run after its download, in the order they come.
STEPS = {
    "downloaded": b"INFO Download completed successfully.",
    "digest": b"INFO File CHECKSUM(SHA-256 HASH) Success",
    "extraction": b"file extract start",
    "extracted": b"file extracted successfully",
}
# Each extracted file's last line (gzip's "INFO End   Extracted", xz's "Extracted:"); the last
# one ends the extraction proper, and the flush to storage follows it.
FILE_DONE = b"Extracted"


def extract_dir(plan: dict) -> str:
    return f"{plan['workdir']}/extract"


def run_limit(plan: dict, package: dict) -> float:
    return plan["run_margin"] + package["bytes"] / plan["slowest_rate"]


def read_to_end(proc: subprocess.Popen, deadline: float) -> tuple[bytes, dict[str, float]]:
    """Reads the program's standard output until it closes; returns it and when the update
    summary ("summary") and each of STEPS first arrived, and when the last FILE_DONE line did
    ("last_file"). Ends the program at the deadline."""
    output, seen = b"", {}
    marks = {"summary": SUMMARY, **STEPS}
    with selectors.DefaultSelector() as selector:
        selector.register(proc.stdout, selectors.EVENT_READ)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                proc.kill()
                proc.wait()
                raise BenchError(f"veltoup did not end in time; its output: {output[-2000:]!r}")
            if not selector.select(left):
                continue
            data = os.read(proc.stdout.fileno(), 65536)
            if not data:
                return output, seen
            now = time.monotonic()
            # Only the tail can hold a mark that has just arrived.
            tail = output[-200:] + data
            output += data
            if FILE_DONE in data and "extracted" not in seen:
                seen["last_file"] = now
            for name, mark in marks.items():
                if name not in seen and mark in tail:
                    seen[name] = now


def run_veltoup(plan: dict, package: dict, run_dir: Path, program: str | None = None) -> dict:
    """One whole installation run; returns its seconds, those before the summary, when each
    of STEPS came (seconds from the start) and its peak memory. Checks that it did the whole
    work, then clears what it left. program: another veltoup than the plan's."""
    Path(plan["manifest"]).write_text(package["manifest"])
    stderr_path = run_dir / "veltoup.stderr"
    peak_path = run_dir / "veltoup.peak"
    # A child forked from this interpreter would count the interpreter's own memory in its
    # peak; GNU time is a small C program, so the peak it reports is veltoup's.
    with open(stderr_path, "wb") as err:
        started = time.monotonic()
        proc = subprocess.Popen([TIME, "-f", "%M", "-o", str(peak_path), *plan["emulator"],
                                 program or plan["veltoup"]],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
    with proc.stdout:
        output, seen = read_to_end(proc, started + run_limit(plan, package))
        ended = time.monotonic()
    proc.wait()

    problems = []
    if proc.returncode != 0 or stderr_path.stat().st_size:
        problems.append(f"status {proc.returncode}, stderr {stderr_path.read_bytes()[:500]!r}")
    if "summary" not in seen:
        problems.append("no update summary")
    if not Path(plan["marker"]).exists():
        problems.append(f"no marker {plan['marker']}")
    if Path(plan["workdir"], package["file"]).exists():
        problems.append("the package was left behind")
    problems += extraction_problems(extract_dir(plan), package)
    if problems:
        raise BenchError(f"veltoup with {package['file']}: {'; '.join(problems)}; "
                         f"its output: {output[-2000:]!r}")
    Path(plan["marker"]).unlink()
    shutil.rmtree(extract_dir(plan))
    return {"seconds": ended - started, "startup": seen["summary"] - started,
            "steps": {name: at - started for name, at in seen.items()},
            "maxrss_kib": int(peak_path.read_text().split()[-1])}


def extraction_problems(directory: str | Path, package: dict) -> list[str]:
    """What is wrong with the files extracted into directory: the first of them only."""
    for name, size in package["files"].items():
        path = Path(directory, name)
        if not path.is_file() or path.stat().st_size != size:
            return [f"{path} missing or not {size} bytes"]
    return []


def run_reference(plan: dict, package: dict) -> float:
    """The standard tools' run in one shell command; returns its seconds."""
    work = Path(REFERENCE_DIR)
    work.mkdir(parents=True, exist_ok=True)
    extracted = work / "x"
    saved, into = shlex.quote(str(work / package["file"])), shlex.quote(str(extracted))
    unpack = "-xzf" if package["kind"] == "gz" else "-xJf"
    command = (f"curl -sS -o {saved} {shlex.quote(plan['package_url'] + package['file'])}"
               f" && sha256sum {saved} && mkdir -p {into}"
               f" && tar {unpack} {saved} -C {into} && sync -f {into} && rm {saved}")
    started = time.monotonic()
    done = subprocess.run(["/bin/sh", "-c", command], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=run_limit(plan, package))
    seconds = time.monotonic() - started
    if done.returncode != 0 or not done.stdout.startswith(package["sha256"]):
        raise BenchError(f"the reference failed ({done.returncode}): {done.stdout.strip()} "
                         f"{done.stderr.strip()}")
    problems = extraction_problems(extracted, package)
    if problems:
        raise BenchError(f"the reference: {'; '.join(problems)}")
    shutil.rmtree(work)
    return seconds


def measure_speed(plan: dict, run_dir: Path) -> dict:
    # The two sides take turns, so that a change in the machine's load between rounds
    # affects both sides of a round's ratio alike.
    packages = []
    for package in plan["packages"]:
        rounds = []
        for _ in range(plan["rounds"]):
            reference = run_reference(plan, package)
            run = run_veltoup(plan, package, run_dir)
            rounds.append({"reference": reference, "veltoup": run["seconds"],
                           "startup": run["startup"]})
        packages.append({"kind": package["kind"], "bytes": package["bytes"], "rounds": rounds})
    return {"packages": packages}


def run_curl(plan: dict, package: dict) -> float:
    """curl alone downloading the package; returns its seconds."""
    work = Path(REFERENCE_DIR)
    work.mkdir(parents=True, exist_ok=True)
    saved = work / package["file"]
    started = time.monotonic()
    done = subprocess.run(["curl", "-sS", "-o", str(saved), plan["package_url"] + package["file"]],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=run_limit(plan, package))
    seconds = time.monotonic() - started
    if done.returncode != 0 or saved.stat().st_size != package["bytes"]:
        raise BenchError(f"curl failed ({done.returncode}): {done.stderr.strip()}")
    shutil.rmtree(work)
    return seconds


def measure_rate(plan: dict, run_dir: Path) -> dict:
    # Taking turns, each round in another order, so that a change in the machine's load
    # weighs on every side alike.
    programs = {"veltoup": plan["veltoup"]}
    if plan["compare"]:
        programs["compared"] = plan["compare"]
    order = ["curl", *programs]
    packages = []
    for package in plan["packages"]:
        rounds = []
        for number in range(plan["rounds"]):
            turn = order[number % len(order):] + order[:number % len(order)]
            sides = {side: run_curl(plan, package) if side == "curl"
                     else run_veltoup(plan, package, run_dir, programs[side]) for side in turn}
            rounds.append({"curl": sides.pop("curl"), **{
                side: {"seconds": run["seconds"], "startup": run["startup"],
                       "steps": run["steps"]} for side, run in sides.items()}})
        packages.append({"kind": package["kind"], "bytes": package["bytes"], "rounds": rounds})
    return {"packages": packages, "compared": plan["compare"]}


def sent_between(run_dir: Path, begun: float, ended: float) -> tuple[int, int]:
    """The body bytes the far package servers sent, and the GETs they answered, between two
    wall-clock times."""
    sent = gets = 0
    for name in ("package-server", "package-cut"):
        path = run_dir / "logs" / f"{name}.requests"
        if not path.exists():
            continue
        for line in path.read_text().splitlines():
            record = json.loads(line)
            if record["method"] == "GET" and begun <= record["time"] <= ended:
                sent += record["sent"]
                gets += 1
    return sent, gets


def shape_link(plan: dict, run_dir: Path, bad: dict) -> None:
    done = subprocess.run([sys.executable, "-B", plan["link"],
                           "--dir", str(run_dir / "link"), "shape", "--rtt", str(bad["rtt"]),
                           "--loss", str(bad["loss"]),
                           *(["--bandwidth", str(bad["bandwidth"])] if bad["bandwidth"]
                             else ["--no-bandwidth-cap"])],
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise BenchError(f"shaping the link failed: {done.stderr.strip()}")


def run_curl_resuming(plan: dict, package: dict, url: str, again: bool, limit: float) -> dict:
    """curl with -C - downloading the package within `limit` seconds: with its own --retry
    (`again` false), or started again at once after each failure, up to 30 times (`again`
    true). curl's --retry does not resume: it throws away what it wrote and asks again from
    where it began, so only the restarts make progress over a link that cuts."""
    work = Path(REFERENCE_DIR)
    work.mkdir(parents=True, exist_ok=True)
    saved = work / package["file"]
    retry = [] if again else ["--retry", "30", "--retry-all-errors"]
    started = time.monotonic()
    finished, invocations = False, 0
    while not finished and invocations < (30 if again else 1):
        invocations += 1
        left = started + limit - time.monotonic()
        if left <= 0:
            break
        try:
            done = subprocess.run(["curl", "-sS", *retry, "-C", "-", "-o", str(saved), url],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=left)
        except subprocess.TimeoutExpired:
            break
        finished = done.returncode == 0
    seconds = time.monotonic() - started
    if finished:
        with open(saved, "rb") as f:
            if hashlib.file_digest(f, "sha256").hexdigest() != package["sha256"]:
                raise BenchError("curl's file does not have the package's digest")
    shutil.rmtree(work)
    return {"seconds": seconds, "finished": finished, "invocations": invocations}


def measure_link(plan: dict, run_dir: Path) -> dict:
    package = plan["packages"][0]
    results = []
    for bad in plan["links"]:
        shape_link(plan, run_dir, bad)
        url = f"http://{plan['package_host']}:{bad['port']}/pkg/"
        document = json.loads(package["manifest"])
        document["url"] = url
        offered = {**package, "manifest": json.dumps(document)}
        rounds = []
        for number in range(plan["rounds"]):
            turn = ["curl_again", "veltoup"] if number % 2 == 0 else ["veltoup", "curl_again"]
            if number == 0:
                # Once per link: it may run to its bound without finishing.
                turn.append("curl_retry")
            sides = {}
            for side in turn:
                begun = time.time()
                if side == "veltoup":
                    full = run_veltoup(plan, offered, run_dir)
                    run = {key: full[key] for key in ("seconds", "startup", "steps")}
                else:
                    run = run_curl_resuming(plan, package, url + package["file"],
                                            side == "curl_again", plan["curl_retry_limit"])
                run["sent"], run["gets"] = sent_between(run_dir, begun, time.time())
                sides[side] = run
            rounds.append(sides)
        results.append({"name": bad["name"], "bytes": package["bytes"], "rounds": rounds})
    return {"links": results}


def measure_rss(plan: dict, run_dir: Path) -> dict:
    return {"packages": [{"kind": p["kind"], "mib": p["mib"],
                          "maxrss_kib": run_veltoup(plan, p, run_dir)["maxrss_kib"]}
                         for p in plan["packages"]]}


def main() -> int:
    plan = json.loads(Path(sys.argv[1]).read_text())
    run_dir = Path.cwd()
    try:
        measure = {"rss": measure_rss, "speed": measure_speed, "rate": measure_rate,
                   "link": measure_link}[plan["mode"]]
        figures = measure(plan, run_dir)
    except FAILURES as e:
        figures = {"error": str(e)}
    return write_figures(run_dir, figures)


if __name__ == "__main__":
    sys.exit(main())
