"""Shows the device's programs at work: each runs in the sandbox with a sample
settings file on a Broadcom board whose probe page answers, and its output is
printed as the device would show it.

  /usr/bin/python3 tests/system/demo.py --bin-dir build/bin [--emulator qemu-arm]
"""

import argparse
import shlex
import sys
import tempfile
from pathlib import Path
from urllib.parse import urlsplit

import device
import sandbox as sandboxing

MINER = """#!/bin/sh
echo "miner: sample daemon run, ending at once"
exit 1
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", required=True, type=Path)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()

    reason = sandboxing.unavailable_reason()
    if reason:
        print(f"cannot run the demo: {reason}", file=sys.stderr)
        return 1
    build = sandboxing.cmake_cache_values(args.bin_dir.resolve().parent)
    probe_url = build.get("VELTO_PROBE_URL", "")
    names = {build.get("VELTO_PROBE_HOST"), urlsplit(probe_url).hostname,
             build.get("VELTO_JOURNAL_HOST")} - {None, ""}

    with tempfile.TemporaryDirectory(prefix="velto-demo-") as scratch:
        scratch = Path(scratch)
        box = sandboxing.Sandbox(scratch / "device", bin_dir=args.bin_dir.resolve(),
                                 ca=sandboxing.LocalCA(scratch / "ca"),
                                 emulator=shlex.split(args.emulator))
        box.hosts = {name: "127.0.0.1" for name in names}
        device.install(box)
        box.write("/fsapp/ctrl/miner", MINER, mode=0o755)
        if probe_url:
            box.servers.append(sandboxing.probe_web_server(urlsplit(probe_url).port or 80,
                                                           status=200))
        print("running veltoup, dako, fenu and wisk side by side ...", flush=True)
        results = box.run_each(device.PROGRAMS, timeout=60)
        for name in device.PROGRAMS:
            result = results[name]
            print(f"\n===== {name} (exit status {result.status}) =====")
            sys.stdout.write(result.stdout)
            if result.stderr:
                print(f"----- {name} standard error -----")
                sys.stdout.write(result.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
