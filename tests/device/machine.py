"""The board in a box: the device image booted under qemu-system-arm, in a network namespace
of its own where the test's servers listen on loopback.

`Namespace` holds a network namespace (a sleeping process inside it) and runs commands and
servers there. `Machine` boots the image's disks under full emulation (-M virt, two vCPUs,
512 MiB), with the serial console saved to a log and qemu's user network as the guest's only
network: restrict=on, one guestfwd per server (each connection runs socat to the server on the
namespace's loopback) and one hostfwd for ssh. `power_cut` is SIGKILL to qemu; `boot` starts it
again on the same disks. Every wait is bounded; qemu is ended by its pid.

Not tied to pytest, so `./dev device` can use it as well.
"""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence

from tests.device.image import LABELS, SERVICE_ADDRESS, Image

SSH_PORT = 2222
BOOT_TIMEOUT = 420.0
SHUTDOWN_TIMEOUT = 180.0
COMMAND_TIMEOUT = 120.0
NAMESPACE_LIFETIME = 6 * 3600


class MachineError(Exception):
    """The box could not do what was asked (boot, reach the guest); the message says why."""


class Namespace:
    """A network namespace with loopback up, held by a sleeping process until `close`."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", str(NAMESPACE_LIFETIME)],
                                       stdin=subprocess.DEVNULL)
        self.path = f"/proc/{self.holder.pid}/ns/net"
        # Until unshare has made the namespace, the path still names this process's own: the
        # loopback set up there would be the host's, and the namespace's would stay down.
        own = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 10
        while True:
            if (self._entered(own) and
                    self.run(["ip", "link", "set", "lo", "up"], check=False).returncode == 0):
                break
            if time.monotonic() > deadline or self.holder.poll() is not None:
                raise MachineError("cannot make a network namespace with unshare --net")
            time.sleep(0.1)

    def _entered(self, own: str) -> bool:
        try:
            return os.readlink(self.path) != own
        except OSError:
            return False

    def argv(self, argv: Sequence[str]) -> list[str]:
        return ["nsenter", f"--net={self.path}", "--", *map(str, argv)]

    def run(self, argv: Sequence[str], timeout: float = COMMAND_TIMEOUT, check: bool = True,
            **options) -> subprocess.CompletedProcess:
        done = subprocess.run(self.argv(argv), capture_output=True, text=True, timeout=timeout,
                              stdin=options.pop("stdin", subprocess.DEVNULL), **options)
        if check and done.returncode != 0:
            raise MachineError(f"{' '.join(map(str, argv))}: status {done.returncode}\n"
                               f"{done.stdout}{done.stderr}")
        return done

    def popen(self, argv: Sequence[str], log: Path, **options) -> subprocess.Popen:
        with open(log, "ab") as out:
            return subprocess.Popen(self.argv(argv), stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True, **options)

    def wait_port(self, port: int, timeout: float = 15.0) -> None:
        script = ("import socket,sys,time\n"
                  f"end=time.monotonic()+{timeout}\n"
                  "while time.monotonic()<end:\n"
                  f"  s=socket.socket();s.settimeout(0.5)\n"
                  f"  if s.connect_ex(('127.0.0.1',{port}))==0: sys.exit(0)\n"
                  "  s.close();time.sleep(0.1)\n"
                  "sys.exit(1)\n")
        if self.run(["/usr/bin/python3", "-c", script], timeout=timeout + 10,
                    check=False).returncode != 0:
            raise MachineError(f"nothing listens on port {port} within {timeout}s")

    def close(self) -> None:
        end(self.holder)


def end(proc: subprocess.Popen, grace: float = 5.0) -> None:
    """Ends a process started here (and its session, when it has one of its own) by its pid."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM) if os.getpgid(proc.pid) == proc.pid \
                else proc.terminate()
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=grace)


@dataclass
class ServerProcess:
    name: str
    port: int
    proc: subprocess.Popen


@dataclass
class Machine:
    """One board: the image's kernel and initrd, and working copies of its three disks in
    `directory` (disks are copied once; power cuts and boots keep using the same copies)."""

    image: Image
    directory: Path
    namespace: Namespace
    forwards: Sequence[int] = ()  # ports of the servers the guest reaches at SERVICE_ADDRESS
    qemu: subprocess.Popen | None = None
    boots: list = field(default_factory=list)  # seconds from start to ssh ready, per boot
    # Disks whose writes the next boot records: name -> log file (made empty by `boot`).
    write_logs: dict = field(default_factory=dict)
    _control: Path | None = None
    _master: subprocess.Popen | None = None

    def __post_init__(self):
        self.directory.mkdir(parents=True, exist_ok=True)
        for name in LABELS:
            target = self.disk(name)
            if not target.exists():
                subprocess.run(["cp", "--sparse=always", "--reflink=auto",
                                str(self.image.disk(name)), str(target)], check=True)

    def disk(self, name: str) -> Path:
        return self.directory / f"{name}.img"

    @property
    def console(self) -> Path:
        return self.directory / "console.log"

    def qemu_argv(self) -> list[str]:
        netdev = f"user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:{SSH_PORT}-:22"
        for port in self.forwards:
            netdev += f",guestfwd=tcp:{SERVICE_ADDRESS}:{port}-cmd:socat - TCP:127.0.0.1:{port}"
        argv = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-smp", "2", "-m", "512",
                "-accel", "tcg,thread=multi", "-display", "none", "-monitor", "none",
                "-serial", f"file:{self.console}", "-no-reboot",
                "-kernel", self.image.kernel, "-initrd", self.image.initrd,
                "-append", f"root=LABEL={LABELS['root']} ro rootwait console=ttyAMA0 "
                           "systemd.show_status=1 net.ifnames=0",
                "-netdev", netdev, "-device", "virtio-net-device,netdev=net",
                "-device", "virtio-rng-device"]
        for name in LABELS:
            log = self.write_logs.get(name)
            if log is None:
                argv += ["-drive", f"if=none,id={name},format=raw,file={self.disk(name)}",
                         "-device", f"virtio-blk-device,drive={name}"]
                continue
            # Every write and flush the guest issues, recorded in `log` (write_log.py reads
            # it). The device offers neither write-zeroes nor discard: qemu 7.2's driver can
            # corrupt its log on write-zeroes, and logs a discard without its extent; the
            # guest's kernel then writes zero pages, which the log keeps whole.
            argv += ["-blockdev", f"driver=file,node-name={name}-disk,filename={self.disk(name)}"
                                  ",cache.no-flush=on",
                     "-blockdev", f"driver=file,node-name={name}-log,filename={log}"
                                  ",cache.no-flush=on",
                     "-blockdev", f"driver=blklogwrites,node-name={name},file={name}-disk,"
                                  f"log={name}-log,log-super-update-interval=1",
                     "-device", f"virtio-blk-device,drive={name},write-zeroes=off,discard=off"]
        return [str(a) for a in argv]

    def boot(self, timeout: float = BOOT_TIMEOUT) -> float:
        """Starts qemu and waits until ssh answers; returns the seconds that took."""
        if self.qemu is not None and self.qemu.poll() is None:
            raise MachineError("the machine is running")
        # The console log of each boot follows the last one's.
        with open(self.console, "a") as log:
            log.write(f"\n===== boot {len(self.boots) + 1} =====\n")
        for log in self.write_logs.values():
            Path(log).write_bytes(b"")  # the driver needs the file, and starts it afresh
        started = time.monotonic()
        self.qemu = self.namespace.popen(self.qemu_argv(), self.directory / "qemu.log")
        self._close_control()
        deadline = started + timeout
        while True:
            if self.qemu.poll() is not None:
                raise MachineError(f"qemu ended with status {self.qemu.returncode}; see "
                                   f"{self.directory / 'qemu.log'} and {self.console}")
            left = deadline - time.monotonic()
            if left <= 0:
                raise MachineError(f"no ssh within {timeout:.0f}s of the start; console: "
                                   f"{self.console}")
            try:
                if self.ssh("true", timeout=min(30.0, max(left, 1.0)), check=False).returncode == 0:
                    break
            except subprocess.TimeoutExpired:
                pass
            time.sleep(2)
        seconds = time.monotonic() - started
        self._open_shared_connection()
        self.boots.append(seconds)
        return seconds

    def _ssh_options(self) -> list[str]:
        return ["-i", str(self.image.ssh_key), "-p", str(SSH_PORT),
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
                "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3"]

    def ssh_argv(self, command: str) -> list[str]:
        """An ssh command line that runs `command` in the guest, over the boot's shared
        connection when it is up (a handshake costs seconds under emulation)."""
        shared = ["-o", "ControlMaster=no", "-o", f"ControlPath={self._control}"] \
            if self._control is not None else []
        return ["ssh", *self._ssh_options(), *shared, "root@127.0.0.1", command]

    def _open_shared_connection(self) -> None:
        """One ssh connection kept for the boot, whose sessions the later commands use. It
        is our process (ended by its pid), not a ControlPersist one that would hold the
        output pipes of the command that started it."""
        control = self.directory / f"ssh-{len(self.boots) + 1}.sock"
        self._master = self.namespace.popen(
            ["ssh", *self._ssh_options(), "-M", "-N", "-o", f"ControlPath={control}",
             "root@127.0.0.1"], self.directory / "ssh-master.log")
        deadline = time.monotonic() + 30
        while not control.exists():
            if self._master.poll() is not None or time.monotonic() > deadline:
                self._close_control()
                return  # every command then makes its own connection
            time.sleep(0.2)
        self._control = control

    def ssh(self, command: str, timeout: float = COMMAND_TIMEOUT, check: bool = True,
            input: str | bytes | None = None) -> subprocess.CompletedProcess:
        """Runs a shell command in the guest as root."""
        binary = isinstance(input, bytes)
        done = subprocess.run(self.namespace.argv(self.ssh_argv(command)), capture_output=True,
                              text=not binary, timeout=timeout, input=input,
                              stdin=None if input is not None else subprocess.DEVNULL)
        if check and done.returncode != 0:
            out = done.stdout if not binary else done.stdout.decode(errors="replace")
            err = done.stderr if not binary else done.stderr.decode(errors="replace")
            raise MachineError(f"in the guest: {command}: status {done.returncode}\n{out}{err}")
        return done

    def stream(self, command: str) -> "Stream":
        """Runs a command in the guest, its output lines read as they arrive (with the time)."""
        return Stream(self.namespace.argv(self.ssh_argv(command)))

    def power_cut(self) -> None:
        """SIGKILL to qemu: the guest stops where it is, with what its disks had received."""
        if self.qemu is None:
            return
        try:
            os.kill(self.qemu.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.qemu.wait(timeout=30)
        self._close_control()

    def shutdown(self, timeout: float = SHUTDOWN_TIMEOUT) -> float:
        """A clean power-off from inside; returns the seconds it took."""
        started = time.monotonic()
        self.ssh("systemctl --no-block poweroff", check=False, timeout=30)
        try:
            self.qemu.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.power_cut()
            raise MachineError(f"no power-off within {timeout:.0f}s; cut instead") from None
        self._close_control()
        return time.monotonic() - started

    def _close_control(self) -> None:
        if self._master is not None:
            end(self._master)
            self._master = None
        self._control = None

    def stop(self) -> None:
        """Ends qemu if it still runs (a cut: whoever calls this has what they need)."""
        if self.qemu is not None and self.qemu.poll() is None:
            self.power_cut()

    def fsck(self) -> dict[str, tuple[int, str]]:
        """e2fsck -fn of each disk while the machine is off: name -> (status, output)."""
        if self.qemu is not None and self.qemu.poll() is None:
            raise MachineError("the machine is running")
        results = {}
        for name in LABELS:
            done = subprocess.run(["e2fsck", "-fn", str(self.disk(name))], capture_output=True,
                                  text=True, timeout=300)
            results[name] = (done.returncode, done.stdout + done.stderr)
        return results


class Stream:
    """A command's output lines, each with the monotonic time it arrived, read by a thread."""

    def __init__(self, argv: list[str]):
        self.lines: list[tuple[float, str]] = []
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        for raw in self.proc.stdout:
            self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))

    def wait_for(self, text: str, timeout: float) -> float | None:
        """The arrival time of the first line holding `text`, waiting up to `timeout`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for when, line in list(self.lines):
                if text in line:
                    return when
            if self.proc.poll() is not None and not self._thread.is_alive():
                break
            time.sleep(0.1)
        return None

    def close(self) -> None:
        end(self.proc)
        self._thread.join(timeout=10)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
