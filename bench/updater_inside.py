#!/usr/bin/python3
"""The updater benchmark's measuring side, as the sandbox starts it: by path. It runs
`bench/updater.py --inside PLAN` as the package module it is, with the repository root as the
place its imports of the harness resolve from, in the run directory it was started in.

Usage: updater_inside.py PLAN.json   (written by bench/updater.py)
"""

import os
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent

if __name__ == "__main__":
    environment = dict(os.environ, PYTHONPATH=str(REPO))
    os.execve(sys.executable, [sys.executable, "-B", "-m", "bench.updater", "--inside",
                               *sys.argv[1:]], environment)
