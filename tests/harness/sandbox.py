"""Runs a built program as if it were on the device, inside fresh mount, PID and
network namespaces.

Inside, the program sees only what the test gave it: a test directory over
/fsapp, a fixture over /proc/cpuinfo, test copies of /etc/hosts,
/etc/resolv.conf and /etc/nsswitch.conf, a test /var/log, a CA directory over
/etc/ssl/certs that trusts only the session's test CA, fake `sudo` and `mount`
first on PATH, and the servers the test asked for, all on loopback. Nothing
reaches the machine's network or changes its files.

One run: this module writes the files and a JSON plan of the run, then calls
`unshare ... python3 ns_inner.py plan.json`, which does the binds, starts and
polls the servers, runs the program with a time limit and writes result.json.
A run may also start programs one after another beside the same servers (see
`Sandbox.run_series`). The exact command line is kept in the run directory as
`command`.
The PID namespace guarantees that every process of the run ends with it.

This module does not depend on pytest, so scripts can use it as well.
"""

from __future__ import annotations

import json
import os
import shlex
import shutil
import subprocess
import sys
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Sequence

HERE = Path(__file__).resolve().parent
SERVERS = HERE / "servers"
INNER = HERE / "ns_inner.py"
PYTHON = "/usr/bin/python3"
DEVICE_ROOT = Path("/fsapp")
PROGRAM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
PASSED_THROUGH_ENV = ("TZ",)
PASSED_THROUGH_ENV_PREFIXES = ("QEMU_", "ASAN_", "UBSAN_", "LSAN_")
# A sanitizer finding must look like a crash, not like the exit status 1 of a load failure.
SANITIZER_DEFAULTS = {
    "ASAN_OPTIONS": "abort_on_error=1",
    "UBSAN_OPTIONS": "halt_on_error=1:abort_on_error=1:print_stacktrace=1",
}
SERVER_READY_TIMEOUT = 10.0
COMMAND_TIMEOUT = 30.0
OUTER_MARGIN = 60.0


CLOCK_SHIM_SOURCE = HERE / "clock_shift.c"
# The clock shim's own variable (clock_shift.c), for the emulator process only.
CLOCK_SHIFT_VARIABLE = "CLOCK_SHIFT_START"


class SandboxError(Exception):
    """The sandbox itself could not do what was asked (not a fault of the program)."""


def namespace_command() -> list[str]:
    """The unshare command line: root gets the namespaces directly, others through a user namespace."""
    argv = ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "--kill-child"]
    if os.geteuid() != 0:
        argv[1:1] = ["--user", "--map-root-user"]
    return argv


def unavailable_reason() -> str | None:
    """Why sandbox runs cannot work on this machine, or None when they can."""
    if not DEVICE_ROOT.is_dir():
        return (f"the mount point {DEVICE_ROOT} is missing on this machine "
                "(`./dev setup` creates it as an empty directory)")
    for tool in ("unshare", "openssl", "ip", "mount"):
        if shutil.which(tool, path=PROGRAM_PATH) is None:
            return f"`{tool}` is not installed"
    try:
        trial = subprocess.run(namespace_command() + ["true"], capture_output=True, text=True,
                               timeout=30)
    except subprocess.TimeoutExpired:
        return "creating namespaces with unshare did not finish within 30s"
    if trial.returncode != 0:
        return f"cannot create namespaces with unshare: {trial.stderr.strip()}"
    return None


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


def cmake_cache_values(build_dir: Path) -> dict[str, str]:
    """The variables of a build directory's CMakeCache.txt ({} when there is none)."""
    cache = build_dir / "CMakeCache.txt"
    values = {}
    if cache.exists():
        for line in cache.read_text().splitlines():
            name, sep, value = line.partition("=")
            if sep and ":" in name and not line.startswith(("#", "//")):
                values[name.split(":")[0]] = value
    return values


class LocalCA:
    """A certificate authority made for one test session; servers get certificates from it.
    It stays valid for 40 years, so that cases with the device's clock past 2038 can trust it.
    A directory that already holds one (the device image's, which its guest trusts) keeps it."""

    def __init__(self, directory: Path):
        self.directory = directory
        directory.mkdir(parents=True, exist_ok=True)
        self.key = directory / "ca.key"
        self.cert = directory / "ca.crt"
        if not (self.key.exists() and self.cert.exists()):
            self._make()
        # Bound over /etc/ssl/certs as a whole, so no certificate of the machine stays trusted.
        self.certs_dir = directory / "certs"
        self.certs_dir.mkdir(exist_ok=True)
        shutil.copyfile(self.cert, self.certs_dir / "ca-certificates.crt")

    def _make(self) -> None:
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "14610",
                 "-subj", "/CN=Velto Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def issue(self, host: str, directory: Path, days: int = 365) -> tuple[Path, Path]:
        """Makes a server certificate for `host`, valid from now for `days`; returns the paths
        of certificate and key."""
        directory.mkdir(parents=True, exist_ok=True)
        key, csr, cert = (directory / f"{host}.{ext}" for ext in ("key", "csr", "crt"))
        extensions = directory / f"{host}.ext"
        extensions.write_text(f"subjectAltName=DNS:{host}\nextendedKeyUsage=serverAuth\n")
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={host}")
        _openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key,
                 "-CAcreateserial", "-days", str(days), "-extfile", extensions, "-out", cert)
        return cert, key


def _openssl(*args) -> None:
    done = subprocess.run(["openssl", *map(str, args)], capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0:
        raise SandboxError(f"openssl {args[0]} failed: {done.stderr.strip()}")


@dataclass(frozen=True)
class Server:
    """A server started inside the namespace before the program.

    It counts as ready once 127.0.0.1:`port` accepts a TCP connection. In `argv`,
    "{run}" stands for the run directory and "{logs}" for its logs directory; the
    server's own output goes to logs/<name>.log.
    """

    name: str
    argv: Sequence[str]
    port: int
    ready_timeout: float = SERVER_READY_TIMEOUT
    env: dict[str, str] = field(default_factory=dict)
    # Started across the run's emulated link, in its far namespace (see link.py); it still
    # listens on its own loopback and is reached at link.FAR_ADDRESS.
    far: bool = False


@dataclass(frozen=True)
class Action:
    """A step taken while the program runs; see `Sandbox.run`. Made by the
    constructors below: a command (which must succeed), stopping or starting
    again one of the run's servers (a start waits until it is ready), or
    killing the program. It is due once the program's stdout has matched the
    regular expression `when` at least `count` times; `when` None makes it
    due at once."""

    when: str | None
    count: int = 1
    argv: Sequence[str] = ()
    server: str = ""
    server_action: str = ""
    program_action: str = ""

    @classmethod
    def command(cls, argv: Sequence[str], when: str | None = None, count: int = 1) -> "Action":
        return cls(when, count, argv=tuple(argv))

    @classmethod
    def stop(cls, server: str, when: str | None = None, count: int = 1) -> "Action":
        return cls(when, count, server=server, server_action="stop")

    @classmethod
    def start(cls, server: str, when: str | None = None, count: int = 1) -> "Action":
        return cls(when, count, server=server, server_action="start")

    @classmethod
    def kill(cls, when: str | None = None, count: int = 1) -> "Action":
        """SIGKILL to the program and whatever it started; the step waits until it has ended."""
        return cls(when, count, program_action="kill")


@dataclass(frozen=True)
class ProgramRun:
    """One start of a built program within a sandbox run; the fields are the
    options of `Sandbox.run`. Its `setup` commands run just before it starts,
    once the servers are ready and any earlier program of the run has ended."""

    program: str
    args: Sequence[str] = ()
    timeout: float | None = None
    env: dict[str, str] | None = None
    stop_when: str | None = None
    setup: Sequence[Sequence[str]] = ()
    during: Sequence[Action] = ()
    wall_clock: int | None = None


def probe_web_server(port: int, status: int = 404, delay: float = 0.0,
                     location: str | None = None) -> Server:
    """The probe's web page: answers `status` after `delay` seconds; requests go to logs/probe-web.requests."""
    argv = [PYTHON, "-B", str(SERVERS / "probe_web.py"), "--port", str(port),
            "--status", str(status), "--delay", str(delay),
            "--requests", "{logs}/probe-web.requests"]
    if location:
        argv += ["--location", location]
    return Server("probe-web", argv, port)


@dataclass
class RunResult:
    """What one program run did. `status` is the exit status, or minus the signal that ended it."""

    program: str
    status: int | None
    stdout_bytes: bytes = field(repr=False)
    stderr_bytes: bytes = field(repr=False)
    timed_out: bool
    stopped: bool
    elapsed: float
    run_dir: Path
    setup: list = field(repr=False)  # outcomes of the setup commands: argv, status, stdout, stderr
    after: list = field(repr=False)  # the same for the after commands
    servers: dict = field(repr=False)  # name -> {"running_at_stop", "status"}
    # The steps taken during the run, in order: what `after` holds for a command, the server
    # and action, or the program's action and its status, each with "begun" and "ended" in
    # seconds since the program started.
    during: list = field(default_factory=list, repr=False)

    @property
    def stdout(self) -> str:
        return self.stdout_bytes.decode("utf-8", errors="replace")

    @property
    def stderr(self) -> str:
        return self.stderr_bytes.decode("utf-8", errors="replace")

    @property
    def killed_by_signal(self) -> bool:
        return self.status is not None and self.status < 0

    def calls(self) -> list[list[str]]:
        """The calls of the fake `sudo` and `mount`, each as [command, arg, ...], in order."""
        record = self.run_dir / "calls.log"
        if not record.exists():
            return []
        return [line.split("\t") for line in record.read_text().splitlines()]

    def log(self, name: str) -> str:
        """A file from the run's logs directory (server output, request records), or ""."""
        path = self.run_dir / "logs" / name
        return path.read_text(errors="replace") if path.exists() else ""

    def json_lines(self, name: str) -> list[dict]:
        return [json.loads(line) for line in self.log(name).splitlines() if line]

    def describe(self) -> str:
        """A summary for assertion messages."""
        return (f"{self.program}: status {self.status}, timed out {self.timed_out}, "
                f"{self.elapsed:.2f}s, run kept in {self.run_dir}\n"
                f"--- stdout ---\n{self.stdout[:4000]}\n--- stderr ---\n{self.stderr[:4000]}")


_FAKE_SUDO = """#!/bin/sh
# Stand-in for sudo: records the call, then runs the command as the caller.
line=sudo
for arg in "$@"; do line="$line	$arg"; done
printf '%s\\n' "$line" >> {calls}
while [ $# -gt 0 ]; do
  case $1 in
    --) shift; break ;;
    -u|-g|-C|-D|-h|-p|-r|-t|-T|-U) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || exit 1
exec "$@"
"""

_FAKE_MOUNT = """#!/bin/sh
# Stand-in for mount: records the call and ends with the status the test chose
# for the mount point (the last argument), printing the chosen message if any.
line=mount
for arg in "$@"; do line="$line	$arg"; done
printf '%s\\n' "$line" >> {calls}
target=
for arg in "$@"; do target=$arg; done
status=0
message=
tab=$(printf '\\t')
while IFS=$tab read -r point code text; do
  if [ "$point" = "$target" ] || [ "$point" = "*" ]; then
    status=$code; message=$text; break
  fi
done < {rules}
[ -z "$message" ] || printf '%s\\n' "$message" >&2
exit "$status"
"""


class Sandbox:
    """One test's device: the files the program will see, and the servers beside it.

    Fill `fsapp`, `cpuinfo`, `hosts`, `servers`, `mount_results` as the test
    needs, then call `run`. Every run gets its own directory under runs/, which
    keeps the plan, the output, the fake commands' record and the server logs.
    """

    def __init__(self, directory: Path, *, bin_dir: Path, ca: LocalCA,
                 emulator: Sequence[str] = (), slowdown: float = 1.0,
                 clock_shim: Path | None = None):
        self.directory = directory
        self.bin_dir = bin_dir
        self.ca = ca
        self.emulator = list(emulator)
        # The shared object that `run(wall_clock=...)` preloads into the emulator.
        self.clock_shim = clock_shim
        self.slowdown = slowdown
        self.fsapp = directory / "fsapp"
        self.var_log = directory / "var-log"
        for d in (self.fsapp / "ctrl", self.var_log):
            d.mkdir(parents=True, exist_ok=True)
        self.cpuinfo: str | bytes = ""
        self.hosts: dict[str, str] = {}
        self.servers: list[Server] = []
        # Mount point -> (exit status, message on stderr) of the fake mount; "*" stands
        # for every other mount point. Mount points without an entry succeed.
        self.mount_results: dict[str, tuple[int, str]] = {}
        self.extra_binds: list[tuple[Path, str]] = []
        # The emulated link between the programs and the far servers (link.attach), if any.
        self.link = None
        self._runs = 0
        self._lock = threading.Lock()  # run_each numbers its runs from several threads

    def host_path(self, device_path: str) -> Path:
        """Where a path the program sees under /fsapp lies on this machine."""
        return self.fsapp / Path(device_path).relative_to(DEVICE_ROOT)

    def write(self, device_path: str, data: str | bytes, mode: int | None = None) -> Path:
        """Writes a file that the program sees at `device_path` under /fsapp (mode 0o755 for a script)."""
        target = self.host_path(device_path)
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, str):
            data = data.encode()
        target.write_bytes(data)
        if mode is not None:
            target.chmod(mode)
        return target

    def remove(self, device_path: str) -> None:
        self.host_path(device_path).unlink(missing_ok=True)

    def program(self, name: str) -> Path:
        path = self.bin_dir / name
        if not os.access(path, os.X_OK):
            raise SandboxError(f"program {path} is not built")
        return path

    def run(self, program: str, *, args: Iterable[str] = (), timeout: float | None = None,
            env: dict[str, str] | None = None, stop_when: str | None = None,
            setup: Sequence[Sequence[str]] = (), after: Sequence[Sequence[str]] = (),
            during: Sequence[Action] = (), wall_clock: int | None = None) -> RunResult:
        """Runs a built program in a fresh sandbox and returns what it did.

        `timeout` seconds (default 20, multiplied by the slowdown) bound the
        program; on expiry it is killed and `timed_out` set. `stop_when` is a regular expression: the
        program is ended as soon as its stdout matches. `setup` commands run inside
        after the servers are ready and must succeed; `after` commands run once the
        program has ended, with the servers still up. `during` steps (see Action)
        are taken in order while the program runs, each once it is due; `stop_when`
        is only looked at after the last of them. `wall_clock` (seconds since the epoch) is
        what the program's wall clock reads at its start, for an emulated program only
        (see `with_wall_clock`); the servers and commands keep the real time.
        """
        return self.run_series([ProgramRun(program, args=tuple(args), timeout=timeout, env=env,
                                           stop_when=stop_when, setup=setup, during=during,
                                           wall_clock=wall_clock)], after=after)[0]

    def run_series(self, runs: Sequence[ProgramRun], *,
                   after: Sequence[Sequence[str]] = ()) -> list[RunResult]:
        """Runs programs one after another in one fresh sandbox, beside the same servers, and
        returns what each did. A later program meets what the earlier ones left: a Redis list
        half drained, the files they wrote. Each run is bounded and taken as in `run`, and
        has its own output (stdout and stderr for the first, stdout.2 and so on for the
        others); `after` commands run once the last program has ended.
        """
        if not runs:
            raise SandboxError("a series of runs needs a program")
        run_dir = self._new_run_dir("-".join(Path(run.program).name for run in runs))
        system = self._write_system_files(run_dir)
        fakebin = self._write_fake_commands(run_dir)
        logs = run_dir / "logs"
        placeholders = {"{run}": str(run_dir), "{logs}": str(logs)}

        binds = [
            (self.fsapp, str(DEVICE_ROOT)),
            (system / "cpuinfo", "/proc/cpuinfo"),
            (system / "hosts", "/etc/hosts"),
            (system / "resolv.conf", "/etc/resolv.conf"),
            (system / "nsswitch.conf", "/etc/nsswitch.conf"),
            (self.var_log, "/var/log"),
            (self.ca.certs_dir, "/etc/ssl/certs"),
            *self.extra_binds,
        ]
        programs = [self._program_plan(run, number, run_dir, fakebin, placeholders)
                    for number, run in enumerate(runs)]
        plan = {
            "binds": [[str(source), target] for source, target in binds],
            "servers": [{"name": s.name, "port": s.port, "ready_timeout": s.ready_timeout * self.slowdown,
                         "argv": [_fill(a, placeholders) for a in s.argv], "env": s.env,
                         "far": s.far}
                        for s in self.servers],
            "link": self.link.plan() if self.link is not None else None,
            "programs": programs,
            "after": [[_fill(a, placeholders) for a in c] for c in after],
            "command_timeout": COMMAND_TIMEOUT * self.slowdown,
            "command_env": {"PATH": PROGRAM_PATH},
        }
        plan_path = run_dir / "plan.json"
        plan_path.write_text(json.dumps(plan, indent=2))

        command = namespace_command() + [PYTHON, "-B", str(INNER), str(plan_path)]
        (run_dir / "command").write_text(shlex.join(command) + "\n")
        commands = sum(len(run.setup) for run in runs) + len(after)
        steps = sum(len(run.during) for run in runs)
        outer_limit = (sum(p["timeout"] for p in programs)
                       + len(self.servers) * SERVER_READY_TIMEOUT * self.slowdown
                       + commands * COMMAND_TIMEOUT * self.slowdown + OUTER_MARGIN
                       + steps * (COMMAND_TIMEOUT + SERVER_READY_TIMEOUT) * self.slowdown)
        try:
            outer = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                   text=True, timeout=outer_limit)
        except subprocess.TimeoutExpired:
            raise SandboxError(f"the sandbox did not finish within {outer_limit:.0f}s "
                               f"(run kept in {run_dir})") from None
        result_path = run_dir / "result.json"
        if not result_path.exists():
            raise SandboxError(f"the sandbox ended with status {outer.returncode} without a result "
                               f"(run kept in {run_dir}): {outer.stderr.strip()}")
        result = json.loads(result_path.read_text())
        if result["error"]:
            raise SandboxError(f"{result['error']} (run kept in {run_dir})")
        return [RunResult(program=run.program, status=ran["status"],
                          stdout_bytes=(run_dir / program["stdout"]).read_bytes(),
                          stderr_bytes=(run_dir / program["stderr"]).read_bytes(),
                          timed_out=ran["timed_out"], stopped=ran["stopped"],
                          elapsed=ran["elapsed"], run_dir=run_dir, setup=ran["setup"],
                          after=result["after"], servers=result["servers"],
                          during=ran["during"])
                for run, program, ran in zip(runs, programs, result["programs"])]

    def _program_plan(self, run: ProgramRun, number: int, run_dir: Path, fakebin: Path,
                      placeholders: dict[str, str]) -> dict:
        """The plan of one program of a run; `number` counts from 0."""
        env = {"PATH": f"{fakebin}:{PROGRAM_PATH}", "HOME": str(run_dir), "LANG": "C.UTF-8"}
        for key, value in os.environ.items():
            if key in PASSED_THROUGH_ENV or key.startswith(PASSED_THROUGH_ENV_PREFIXES):
                env[key] = value
        for key, value in SANITIZER_DEFAULTS.items():
            env.setdefault(key, value)
        env.update(run.env or {})
        suffix = f".{number + 1}" if number else ""
        return {
            "setup": [[_fill(a, placeholders) for a in c] for c in run.setup],
            "argv": [*self._emulator(run.wall_clock), str(self.program(run.program)), *run.args],
            "cwd": str(run_dir),
            "env": env,
            "stdout": f"stdout{suffix}",
            "stderr": f"stderr{suffix}",
            "timeout": (run.timeout if run.timeout is not None else 20.0) * self.slowdown,
            "stop_when": run.stop_when,
            "during": [{"when": a.when, "count": a.count,
                        "argv": [_fill(arg, placeholders) for arg in a.argv],
                        "server": a.server, "server_action": a.server_action,
                        "program_action": a.program_action}
                       for a in run.during],
        }

    def run_each(self, programs: Iterable[str], **options) -> dict[str, RunResult]:
        """Runs several programs, each in its own sandbox run, side by side."""
        results: dict[str, RunResult] = {}
        errors: list[BaseException] = []

        def one(name: str) -> None:
            try:
                results[name] = self.run(name, **options)
            except BaseException as e:  # reported in the calling thread
                errors.append(e)

        threads = [threading.Thread(target=one, args=(name,)) for name in programs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        return results

    def _emulator(self, wall_clock: int | None) -> list[str]:
        if wall_clock is None:
            return self.emulator
        if self.clock_shim is None:
            raise SandboxError("moving the wall clock needs the clock shim (build_clock_shim)")
        return with_wall_clock(self.emulator, self.clock_shim, wall_clock)

    def _new_run_dir(self, program: str) -> Path:
        with self._lock:
            self._runs += 1
            run_dir = self.directory / "runs" / f"{self._runs}-{program}"
        (run_dir / "logs").mkdir(parents=True)
        return run_dir

    def _write_system_files(self, run_dir: Path) -> Path:
        """Writes this run's copies of the files bound over the machine's; returns their directory."""
        system = run_dir / "system"
        system.mkdir()
        cpuinfo = self.cpuinfo.encode() if isinstance(self.cpuinfo, str) else self.cpuinfo
        (system / "cpuinfo").write_bytes(cpuinfo)
        lines = ["127.0.0.1\tlocalhost", "::1\tlocalhost"]
        lines += [f"{address}\t{name}" for name, address in self.hosts.items()]
        (system / "hosts").write_text("\n".join(lines) + "\n")
        # Nothing answers DNS on loopback, so names missing from hosts fail at once.
        (system / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        (system / "nsswitch.conf").write_text("hosts: files dns\n")
        return system

    def _write_fake_commands(self, run_dir: Path) -> Path:
        fakebin = run_dir / "fakebin"
        fakebin.mkdir()
        calls = shlex.quote(str(run_dir / "calls.log"))
        rules = fakebin / "mount.rules"
        rules.write_text("".join(f"{point}\t{status}\t{message}\n"
                                 for point, (status, message) in self.mount_results.items()))
        for name, text in (("sudo", _FAKE_SUDO), ("mount", _FAKE_MOUNT)):
            script = fakebin / name
            script.write_text(text.replace("{calls}", calls)
                              .replace("{rules}", shlex.quote(str(rules))))
            script.chmod(0o755)
        return fakebin


def _fill(arg: str, placeholders: dict[str, str]) -> str:
    for key, value in placeholders.items():
        arg = arg.replace(key, value)
    return arg


if __name__ == "__main__":
    sys.exit("sandbox.py is a library; see conftest.py for how the tests use it")
