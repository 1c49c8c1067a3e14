"""An emulated cellular link between the device's programs and chosen servers, inside a
sandbox run's own network namespace (the kernel here has no netem).

Shape of a run with a link:

    device namespace (the sandbox's)            far namespace (made for the run)
    programs, Redis, near servers               servers marked far (Server(far=True))
    vlink0 10.77.0.1 -- vde_switch == wirefilter == vde_switch -- vlink1 10.77.0.2
                                     (delay, jitter,                  DNAT to 127.0.0.1,
                                      loss, bandwidth)                so servers still
                                                                      listen on loopback

A far server keeps listening on 127.0.0.1 in its own namespace; the far side forwards
10.77.0.2:<port> to it, so any of the suite's servers (and nginx) can be far unchanged. Host
names that should resolve across the link point at `FAR_ADDRESS` (see `attach`). Every packet
between the two sides crosses the wirefilter, which delays, drops and paces it; nftables in
both namespaces black-holes connections and takes the link down. Nothing here touches a
namespace the run did not make: the far namespace is held by a process of the sandbox's PID
namespace and goes with it.

Use from a test or a bench script (sandbox.py):

    from tests.harness import link
    link.attach(box, deployment.journal_host, rtt_ms=150, jitter_ms=20)
    box.servers.append(link.far(fx.journal_server(cert, key)))
    box.run("fenu", during=[
        Action.command(link.black_hole(), when=...),          # a NAT forgets the connections
        Action.command(link.down(seconds=5), when=...),       # no packet passes for 5 s
        Action.command(link.shape(rtt_ms=400, loss_percent=1), when=...),
    ])

The command builders (`shape`, `black_hole`, `down`, `up`, `in_far`) return argv lists for
`Action.command`, a `setup` or an `after` command of a run; each ends at once (a down with a
duration ends by itself, through an nftables set element with a timeout, so no process waits
it out). The same operations run by hand inside a kept run with
`python3 tests/harness/link.py --dir <run>/link <command>`.

The values:
- `rtt_ms`: added round-trip time, half on each direction. `jitter_ms`: each one-way delay
  varies uniformly by up to half of it either way, so a round trip lies within
  `rtt_ms` ± `jitter_ms`; packets keep their order (wirefilter's FIFO), as on a cellular
  bearer.
- `loss_percent`: the share of packets lost in each direction (a round trip loses about twice
  as many).
- `bandwidth`: bytes per second in each direction, None for no cap; the sender is not held
  back, packets queue as behind a bottleneck.
- `black_hole(port)`: from now on every packet of each connection open at this moment (to the
  far `port` only, when given) vanishes in both directions, without a reset, as when a NAT box
  forgets its mappings; new connections pass. Repeated calls black-hole again.
- `down(seconds)`: no packet passes either way (new connections included) for `seconds`, or
  until `up()` when None; the interfaces stay up, so the programs see silence, not an error.

Cost, measured on the development machine (15 cores) with the self-test's probe
(test_link.py): one TCP stream over the link without shaping carries 110-155 MB/s, while the
link's three processes (two switches and the wire, each packet copied in user space) use
about 2.5 cores at that rate; paced at 200 kB/s they use about 5% of one core; idle, no
processor time at all (0.0 s over 5 s). A 100 ms round trip with 20 ms of jitter measures
87-114 ms (median 101), 20% loss each way 34-36% per round trip, a 200 kB/s cap 191 kB/s.
Making the link and taking it down add about 0.25 s to a run.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import socket
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

DEVICE_ADDRESS = "10.77.0.1"
FAR_ADDRESS = "10.77.0.2"
PREFIX_LENGTH = 24
DEVICE_INTERFACE = "vlink0"
FAR_INTERFACE = "vlink1"
# The link's files inside a run directory; "{run}" is filled in by the sandbox.
RUN_DIRECTORY = "{run}/link"
TABLE = "velto_link"
# The vde tools' sockets: a socket's path has at most 107 bytes and the tools make theirs
# absolute, while a run directory's path is often longer. A tmpfs of the run's own mount
# namespace over /dev/shm holds them; the machine's /dev/shm is not touched.
SOCKET_MOUNT = Path("/dev/shm")
SOCKETS = SOCKET_MOUNT / "velto-link"
START_TIMEOUT = 10.0
MANAGEMENT_TIMEOUT = 5.0
POLL_INTERVAL = 0.02


class LinkError(Exception):
    """The link could not be made or changed as asked."""


@dataclass(frozen=True)
class LinkSettings:
    """The link's shape when the run starts (see the module's description of the values)."""

    rtt_ms: float = 0.0
    jitter_ms: float = 0.0
    loss_percent: float = 0.0
    bandwidth: int | None = None

    def __post_init__(self):
        for name in ("rtt_ms", "jitter_ms", "loss_percent"):
            if getattr(self, name) < 0:
                raise ValueError(f"{name} must not be negative")
        if self.loss_percent > 100:
            raise ValueError("loss_percent is at most 100")
        if self.bandwidth is not None and self.bandwidth <= 0:
            raise ValueError("bandwidth must be positive (None for no cap)")

    def plan(self) -> dict:
        return dataclasses.asdict(self)


# --- the sandbox's side: what a test or a bench script calls -------------------------

def attach(box, *hosts: str, rtt_ms: float = 0.0, jitter_ms: float = 0.0,
           loss_percent: float = 0.0, bandwidth: int | None = None) -> LinkSettings:
    """Gives the sandbox `box` a link of this shape and points the host names `hosts` at the
    far side; the servers meant to be reached across it are added with `far`."""
    box.link = LinkSettings(rtt_ms, jitter_ms, loss_percent, bandwidth)
    for host in hosts:
        box.hosts[host] = FAR_ADDRESS
    return box.link


def far(server):
    """The same sandbox server, started in the far namespace (reached at FAR_ADDRESS)."""
    return dataclasses.replace(server, far=True)


def _command(*args: str) -> list[str]:
    return [PYTHON, "-B", str(Path(__file__).resolve()), "--dir", RUN_DIRECTORY, *args]


def shape(*, rtt_ms: float | None = None, jitter_ms: float | None = None,
          loss_percent: float | None = None, bandwidth: int | None = None,
          no_bandwidth_cap: bool = False) -> list[str]:
    """A command that changes the values given and keeps the others."""
    args = ["shape"]
    for flag, value in (("--rtt", rtt_ms), ("--jitter", jitter_ms), ("--loss", loss_percent),
                        ("--bandwidth", bandwidth)):
        if value is not None:
            args += [flag, str(value)]
    if no_bandwidth_cap:
        args.append("--no-bandwidth-cap")
    return _command(*args)


def black_hole(port: int | None = None) -> list[str]:
    """A command after which the connections open now (to the far `port`) lose every packet."""
    return _command("black-hole", *(["--port", str(port)] if port is not None else []))


def down(seconds: float | None = None) -> list[str]:
    """A command that stops every packet for `seconds` (until `up` when None)."""
    return _command("down", *(["--for", str(seconds)] if seconds is not None else []))


def up() -> list[str]:
    """A command that lets packets pass again after `down`."""
    return _command("up")


def in_far(argv: list[str]) -> list[str]:
    """A command that runs `argv` in the far namespace."""
    return ["nsenter", f"--net={RUN_DIRECTORY}/far.netns", "--", *argv]


# --- inside the namespace: making and changing the link ------------------------------

def _run(argv: list[str], what: str, stdin: str | None = None) -> str:
    done = subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=30,
                          env={"PATH": SYSTEM_PATH})
    if done.returncode != 0:
        raise LinkError(f"{what} failed ({' '.join(argv)}): {done.stderr.strip()}")
    return done.stdout


def _wait_for(condition, what: str, processes=()) -> None:
    deadline = time.monotonic() + START_TIMEOUT
    while not condition():
        for proc in processes:
            if proc.poll() is not None:
                raise LinkError(f"{what}: {proc.args[0]} exited with status {proc.returncode}")
        if time.monotonic() > deadline:
            raise LinkError(f"{what}: not within {START_TIMEOUT}s")
        time.sleep(POLL_INTERVAL)


def _wirefilter_values(shape: dict) -> dict[str, str]:
    """The wirefilter commands that give the link this shape."""
    return {"delay": f"{shape['rtt_ms'] / 2:g}+{shape['jitter_ms'] / 2:g}U",
            "loss": f"{shape['loss_percent']:g}",
            "bandwidth": str(shape["bandwidth"] or 0)}


class Management:
    """One session on wirefilter's management socket."""

    PROMPT = b"VDEwf$ "

    def __init__(self, path: Path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(MANAGEMENT_TIMEOUT)
        self.sock.connect(str(path))
        self._read()

    def _read(self) -> str:
        data = b""
        while not data.endswith(self.PROMPT):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise LinkError("wirefilter closed its management session")
            data += chunk
        return data[:-len(self.PROMPT)].decode(errors="replace")

    def command(self, line: str) -> str:
        self.sock.sendall(line.encode() + b"\n")
        answer = self._read()
        if "1000 Success" not in answer:
            raise LinkError(f"wirefilter refused {line!r}: {answer.strip()}")
        return answer

    def close(self) -> None:
        self.sock.close()


def _nft_rules(generations: list[dict], device_side: bool) -> str:
    """The nftables table of one side: new connections carry the number of the black hole
    they came after, and each black hole drops the connections that came before it."""
    interface = DEVICE_INTERFACE if device_side else FAR_INTERFACE
    generation = len(generations) + 1
    lines = [f"table inet {TABLE} {{",
             "  set down { type ipv4_addr; flags timeout; }"]
    if not device_side:
        lines += ["  chain forward_in {",
                  "    type nat hook prerouting priority dstnat;",
                  f'    iifname "{interface}" ip daddr {FAR_ADDRESS} dnat ip to 127.0.0.1',
                  "  }"]
    lines += ["  chain mark_out {",
              "    type filter hook output priority filter;",
              f"    ct state new ct mark set {generation}",
              "  }",
              "  chain inbound {",
              "    type filter hook input priority filter;",
              f'    iifname "{interface}" ip saddr @down drop',
              f'    iifname "{interface}" ct state new ct mark set {generation}']
    for number, hole in enumerate(generations, 1):
        port = f" ct original proto-dst {hole['port']}" if hole.get("port") else ""
        lines.append(f'    iifname "{interface}" ct mark <= {number}{port} drop')
    lines += ["  }", "}"]
    return "\n".join(lines) + "\n"


class Link:
    """The link of one run, kept in `directory` (the run's link/ directory)."""

    def __init__(self, directory: Path):
        self.directory = Path(directory)
        self.netns = self.directory / "far.netns"
        self.state_path = self.directory / "state.json"
        self.processes: list[subprocess.Popen] = []

    def _far(self, argv: list[str]) -> list[str]:
        return ["nsenter", f"--net={self.netns}", "--", *argv]

    def _spawn(self, argv: list[str], log: str) -> subprocess.Popen:
        with open(self.directory / log, "ab") as out:
            # A pipe that stays open: the vde tools end when their console's input ends.
            proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True,
                                    env={"PATH": SYSTEM_PATH})
        self.processes.append(proc)
        return proc

    def start(self, settings: dict) -> None:
        """Makes the far namespace, the wire and the rules; the link has `settings`' shape."""
        if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
            raise LinkError("the link's tap interfaces need /dev/net/tun, readable and writable "
                            "(the sandbox run as root)")
        self.directory.mkdir(parents=True, exist_ok=True)
        own = os.readlink("/proc/self/ns/net")
        holder = self._spawn(["unshare", "--net", "sleep", "infinity"], "holder.log")
        holder_ns = f"/proc/{holder.pid}/ns/net"

        def holder_has_own_namespace() -> bool:
            try:
                return os.readlink(holder_ns) != own
            except OSError:
                return False

        _wait_for(holder_has_own_namespace, "making the far namespace", [holder])
        self.netns.touch()
        _run(["mount", "--bind", holder_ns, str(self.netns)], "keeping the far namespace")

        _run(["mount", "-t", "tmpfs", "-o", "mode=1777,size=16m", "link-sockets",
              str(SOCKET_MOUNT)], "mounting a directory for the link's sockets")
        SOCKETS.mkdir()
        device_ctl, far_ctl = SOCKETS / "device.ctl", SOCKETS / "far.ctl"
        switches = [
            self._spawn(["vde_switch", "-x", "-s", str(device_ctl), "-t", DEVICE_INTERFACE],
                        "device-switch.log"),
            self._spawn(self._far(["vde_switch", "-x", "-s", str(far_ctl), "-t",
                                   FAR_INTERFACE]), "far-switch.log"),
        ]
        _wait_for(lambda: (device_ctl / "ctl").exists() and (far_ctl / "ctl").exists(),
                  "starting the switches", switches)
        management = SOCKETS / "wire.mgmt"
        wire = self._spawn(["wirefilter", "-v", f"{device_ctl}:{far_ctl}", "-M",
                            str(management)], "wire.log")
        _wait_for(management.exists, "starting the wire", [wire])

        for inside, interface, address in ((lambda a: a, DEVICE_INTERFACE, DEVICE_ADDRESS),
                                           (self._far, FAR_INTERFACE, FAR_ADDRESS)):
            _run(inside(["sysctl", "-q", "-w", f"net.ipv6.conf.{interface}.disable_ipv6=1"]),
                 "turning IPv6 off on the link")
            _run(inside(["ip", "addr", "add", f"{address}/{PREFIX_LENGTH}", "dev", interface]),
                 "addressing the link")
            _run(inside(["ip", "link", "set", interface, "up"]), "bringing the link up")
        _run(self._far(["ip", "link", "set", "lo", "up"]), "bringing far loopback up")
        # Forwarding to loopback, so that far servers keep listening on 127.0.0.1.
        for scope in ("all", FAR_INTERFACE):
            _run(self._far(["sysctl", "-q", "-w", f"net.ipv4.conf.{scope}.route_localnet=1"]),
                 "routing the far address to loopback")
        self._save({"holes": [], "shape": {"rtt_ms": 0.0, "jitter_ms": 0.0,
                                           "loss_percent": 0.0, "bandwidth": None}})
        self._apply_rules([])
        self.set_shape(settings)

    def stop(self) -> None:
        """Ends the link's processes (the far namespace goes with its holder and the run)."""
        for proc in reversed(self.processes):
            if proc.poll() is None:
                proc.terminate()
        for proc in reversed(self.processes):
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        subprocess.run(["umount", str(self.netns)], capture_output=True, timeout=30)

    # --- changes, from the run's steps or by hand ---

    def _load(self) -> dict:
        if not self.state_path.exists():
            raise LinkError(f"no link in {self.directory}")
        return json.loads(self.state_path.read_text())

    def _save(self, state: dict) -> None:
        self.state_path.write_text(json.dumps(state, indent=2))

    def _apply_rules(self, holes: list[dict]) -> None:
        for inside, device_side in ((lambda a: a, True), (self._far, False)):
            # Deleting and adding in one transaction: no packet slips between two tables.
            script = (f"table inet {TABLE}\ndelete table inet {TABLE}\n"
                      + _nft_rules(holes, device_side))
            _run(inside(["nft", "-f", "-"]), "writing the link's rules", stdin=script)

    def set_shape(self, values: dict) -> dict:
        """Changes the given values of the shape (None: keep; bandwidth 0: no cap)."""
        state = self._load()
        changes = {key: value for key, value in values.items() if value is not None}
        merged = {**state["shape"], **changes}
        if merged["bandwidth"] == 0:
            merged["bandwidth"] = None
        LinkSettings(**merged)  # checks the values
        session = Management(SOCKETS / "wire.mgmt")
        try:
            for name, value in _wirefilter_values(merged).items():
                session.command(f"{name} {value}")
        finally:
            session.close()
        state["shape"] = merged
        self._save(state)
        return merged

    def black_hole(self, port: int | None) -> None:
        state = self._load()
        state["holes"].append({"port": port})
        self._apply_rules(state["holes"])
        self._save(state)

    def down(self, seconds: float | None) -> None:
        timeout = f" timeout {max(1, round(seconds * 1000))}ms" if seconds is not None else ""
        for inside, peer in ((lambda a: a, FAR_ADDRESS), (self._far, DEVICE_ADDRESS)):
            _run(inside(["nft", "add", "element", "inet", TABLE, "down",
                         f"{{ {peer}{timeout} }}"]), "taking the link down")

    def up(self) -> None:
        for inside in (lambda a: a, self._far):
            _run(inside(["nft", "flush", "set", "inet", TABLE, "down"]), "bringing the link up")

    def show(self) -> str:
        session = Management(SOCKETS / "wire.mgmt")
        try:
            wire = session.command("showinfo")
        finally:
            session.close()
        rules = _run(["nft", "list", "table", "inet", TABLE], "listing the rules")
        return f"{json.dumps(self._load(), indent=2)}\n{wire}\n{rules}"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Changes a sandbox run's emulated link.")
    parser.add_argument("--dir", required=True, help="the run's link directory")
    commands = parser.add_subparsers(dest="command", required=True)
    shaping = commands.add_parser("shape", help="change delay, jitter, loss or bandwidth")
    shaping.add_argument("--rtt", type=float, help="added round trip, ms")
    shaping.add_argument("--jitter", type=float, help="round-trip variation, ms")
    shaping.add_argument("--loss", type=float, help="loss in each direction, percent")
    shaping.add_argument("--bandwidth", type=int, help="bytes per second in each direction")
    shaping.add_argument("--no-bandwidth-cap", action="store_true")
    hole = commands.add_parser("black-hole", help="drop every packet of the open connections")
    hole.add_argument("--port", type=int, help="only those to this far port")
    going = commands.add_parser("down", help="drop every packet")
    going.add_argument("--for", dest="seconds", type=float, help="seconds, then up again")
    commands.add_parser("up", help="let packets pass again")
    commands.add_parser("show", help="print the link's state")
    args = parser.parse_args(argv)
    link = Link(Path(args.dir))
    try:
        if args.command == "shape":
            link.set_shape({"rtt_ms": args.rtt, "jitter_ms": args.jitter,
                            "loss_percent": args.loss,
                            "bandwidth": 0 if args.no_bandwidth_cap else args.bandwidth})
        elif args.command == "black-hole":
            link.black_hole(args.port)
        elif args.command == "down":
            link.down(args.seconds)
        elif args.command == "up":
            link.up()
        else:
            print(link.show())
    except (LinkError, ValueError, OSError) as error:
        print(f"link: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
