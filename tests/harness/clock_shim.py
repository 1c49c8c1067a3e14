"""The clock shim (clock_shift.c): a preloaded library that moves an emulated program's wall
clock to a chosen start, for the cases past 2038 on a 32-bit build."""

from __future__ import annotations

import subprocess
from pathlib import Path
from typing import Sequence

from .errors import SandboxError

HERE = Path(__file__).resolve().parent
CLOCK_SHIM_SOURCE = HERE / "clock_shift.c"
# The clock shim's own variable (clock_shift.c), for the emulator process only.
CLOCK_SHIFT_VARIABLE = "CLOCK_SHIFT_START"


def build_clock_shim(directory: Path) -> Path:
    """Compiles clock_shift.c for this machine into `directory`; returns the shared object."""
    directory.mkdir(parents=True, exist_ok=True)
    shim = directory / "clock_shift.so"
    done = subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(shim),
                           str(CLOCK_SHIM_SOURCE), "-ldl"], capture_output=True, text=True,
                          timeout=120)
    if done.returncode != 0:
        raise SandboxError(f"cannot build the clock shim: {done.stderr.strip()}")
    return shim


def with_wall_clock(emulator: Sequence[str], shim: Path, start: int) -> list[str]:
    """The emulator command line with the clock shim preloaded into the qemu-user process, so
    that the emulated program's wall clock reads `start` (seconds since the epoch) when it
    starts. The shim's variables are taken out of the program's environment (qemu's -U).
    Without an emulator the shim is preloaded into the program itself: a native program's
    calls of the wall clock go through the same C library functions."""
    if not emulator:
        return ["env", f"LD_PRELOAD={shim}", f"{CLOCK_SHIFT_VARIABLE}={start}"]
    if not Path(emulator[0]).name.startswith("qemu-"):
        raise SandboxError("moving the wall clock needs a qemu-user emulator")
    return ["env", f"LD_PRELOAD={shim}", f"{CLOCK_SHIFT_VARIABLE}={start}", emulator[0],
            "-U", "LD_PRELOAD", "-U", CLOCK_SHIFT_VARIABLE, *emulator[1:]]
