"""What the benchmarks' drivers share: the build's deployment values, running a measuring side
(bench/*_inside.py) in the sandbox, which reads its plan and leaves its figures in its run
directory ({"error": ...} when it could not measure, see bench/measuring.py), and the words
of a failure and of a goal.
"""

from __future__ import annotations

import json
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence
from urllib.parse import urlsplit

from bench.measuring import RESULT_FILE, BenchError
from tests.harness import cmake_cache
from tests.harness import sandbox as sandboxing


@dataclass(frozen=True)
class Deployment:
    """The deployment values a build was configured with, as its programs use them."""

    journal_host: str
    probe_url: str
    probe_host: str

    @property
    def probe_port(self) -> int:
        return urlsplit(self.probe_url).port or 80


def deployment(build_dir: Path) -> Deployment | str:
    """The build's deployment values, or why a benchmark cannot run with them here (no
    sandbox on this machine, or values missing from the build's cache)."""
    reason = sandboxing.unavailable_reason()
    if reason:
        return f"the sandbox cannot run here: {reason}"
    build = cmake_cache.values(build_dir)
    values = Deployment(build.get("VELTO_JOURNAL_HOST", ""), build.get("VELTO_PROBE_URL", ""),
                        build.get("VELTO_PROBE_HOST", ""))
    if not (values.journal_host and values.probe_url and values.probe_host):
        return f"deployment values missing from {build_dir / 'CMakeCache.txt'}"
    return values


def fail(benchmark: str, message: str) -> int:
    """Says why the benchmark could not measure; its exit status."""
    print(f"{benchmark} benchmark: {message}", file=sys.stderr)
    return 1


def verdict(met: bool) -> str:
    """A goal's word in a report."""
    return "met" if met else "MISSED"


def run_inside(box, script: str, args: Sequence[str], plan: dict, timeout: float,
               scratch: Path) -> dict:
    """Runs a measuring side (a script of bench/) in the sandbox with the plan's path as its last
    argument; its figures."""
    plan_path = scratch / "bench-plan.json"
    plan_path.write_text(json.dumps(plan, indent=2))
    result = box.run(script, args=[*args, str(plan_path)], timeout=timeout)
    figures_path = result.run_dir / RESULT_FILE
    figures = json.loads(figures_path.read_text()) if figures_path.exists() else {}
    if result.status != 0 or "error" in figures or not figures:
        detail = figures.get("error") or result.describe()
        raise BenchError(f"the benchmark failed: {detail}\n(run kept in {scratch})")
    return figures
