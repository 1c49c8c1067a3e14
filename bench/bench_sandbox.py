"""What the benchmarks share: nginx's fixed settings inside the sandbox, and running a
measuring driver there, which reads its plan and leaves bench-result.json in its run
directory ({"error": ...} when it could not measure).
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence
from urllib.parse import urlsplit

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
    build = sandboxing.cmake_cache_values(build_dir)
    values = Deployment(build.get("VELTO_JOURNAL_HOST", ""), build.get("VELTO_PROBE_URL", ""),
                        build.get("VELTO_PROBE_HOST", ""))
    if not (values.journal_host and values.probe_url and values.probe_host):
        return f"deployment values missing from {build_dir / 'CMakeCache.txt'}"
    return values


NGINX_FRAME = """\
# {purpose}
# One process, so it also runs as the namespace's root without switching users.
# Relative paths are under the run directory (nginx -p).
daemon off;
master_process off;
worker_processes 1;
pid nginx.pid;
error_log logs/nginx-error.log warn;
events {{ worker_connections {connections}; }}
http {{
  access_log off;
  client_body_temp_path nginx-body;
  proxy_temp_path nginx-proxy;
  fastcgi_temp_path nginx-fastcgi;
  uwsgi_temp_path nginx-uwsgi;
  scgi_temp_path nginx-scgi;
{http}}}
"""


def nginx_config(purpose: str, http: str, connections: int = 64) -> str:
    """A whole nginx.conf: the fixed frame around the benchmark's own http settings and servers,
    for at most `connections` connections at a time."""
    return NGINX_FRAME.format(purpose=purpose, http=http, connections=connections)


class BenchFailure(Exception):
    """The benchmark could not measure; the message says why and where the run was kept."""


def run_driver(box, driver: str, args: Sequence[str], plan: dict, timeout: float,
               scratch: Path) -> dict:
    """Runs the driver in the sandbox with the plan's path as its last argument; its figures."""
    plan_path = scratch / "bench-plan.json"
    plan_path.write_text(json.dumps(plan, indent=2))
    result = box.run(driver, args=[*args, str(plan_path)], timeout=timeout)
    figures_path = result.run_dir / "bench-result.json"
    figures = json.loads(figures_path.read_text()) if figures_path.exists() else {}
    if result.status != 0 or "error" in figures or not figures:
        detail = figures.get("error") or result.describe()
        raise BenchFailure(f"the benchmark failed: {detail}\n(run kept in {scratch})")
    return figures
