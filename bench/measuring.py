"""What the measuring sides (bench/*_inside.py) share: the failure that means "could not
measure", and the figures file they leave in their run directory for the driver to read.

Started by path inside the sandbox, the measuring sides import this as `measuring`; the
drivers, outside, import it as `bench.measuring`. Standard library only.
"""

import json
import subprocess
from pathlib import Path

RESULT_FILE = "bench-result.json"


class BenchError(Exception):
    """The benchmark could not measure; the message says why (and, outside, where the run
    was kept)."""


# What a measuring side turns into {"error": ...} rather than a traceback: its own failures,
# and a file, a process or a number that was not what it expected.
FAILURES = (BenchError, OSError, subprocess.SubprocessError, ValueError)


def write_figures(run_dir: Path, figures: dict) -> int:
    """Leaves the figures for the driver; the measuring side's exit status (1 when they hold
    an error)."""
    (run_dir / RESULT_FILE).write_text(json.dumps(figures, indent=2))
    return 1 if "error" in figures else 0
