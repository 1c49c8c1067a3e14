"""What the forwarder meets on the device, for sandbox runs of `fenu` and `wisk`:
a real redis-server, the HTTPS journal server, records pushed byte for byte,
and readers for what came out: the lines after the settings report and the
requests the journal server received.

The expected digest lines and upload bodies are worked out here from the
record's fields, independently of the programs. Not tied to pytest, so the
demo can use it as well.
"""

from __future__ import annotations

import base64
import json
import re
import shlex
from dataclasses import dataclass, field
from pathlib import Path

from . import device_files
from . import nginx
from .device_files import SETTINGS_PATH, changed
from .sandbox import PYTHON, SERVERS, Sandbox, Server, probe_web_server

REDIS_PORT = 6379
MQNET = f"127.0.0.1:{REDIS_PORT}"
JOURNAL_PORT = 443
JOURNAL_PATH = "/BYVZULRequestJournal.json"

# The record as it arrives on the list, in its members' order.
ZUL_KEYS = (
    "mcid", "mcsid", "mctype", "uuid", "model", "fv", "mfdt", "jtype", "tv", "vh", "vy", "Seq",
    "date", "utc", "sid", "posstatus", "latitude", "longitude", "speed", "altitude", "geoid",
    "quality", "sats", "satsinfo", "hdop", "gsapdop", "gsahdop", "gsavdop", "gsvinfo", "distance",
    "veltodata", "veltocalc", "soc", "voltage", "ecurrent", "temperature", "CO2", "totalDistance",
    "veltoCheck", "veltoCount", "reqLatitude", "reqLongitude", "reqAltitude", "reqSpeed", "bootid",
    "cal_yn", "checksum",
)
# The upload form: these members, in this order, and no others.
VELTO_KEYS = (
    "mcid", "mcsid", "mctype", "uuid", "fv", "jtype", "Seq", "date", "utc", "sid", "posstatus",
    "latitude", "longitude", "speed", "altitude", "geoid", "distance", "veltodata", "veltocalc",
    "soc", "voltage", "ecurrent", "temperature", "CO2", "totalDistance", "veltoCheck",
    "veltoCount", "cal_yn", "checksum",
)


# --- the servers ---------------------------------------------------------------

def redis_server(durable: bool = False) -> Server:
    """A Redis server on loopback that keeps nothing on disk, or, `durable`, one that writes
    every change to its append-only file before it answers, so a restart finds the lists as
    they were."""
    persistence = ["--appendonly", "yes", "--appendfsync", "always"] if durable else \
        ["--appendonly", "no"]
    return Server("redis", ["redis-server", "--port", str(REDIS_PORT), "--bind", "127.0.0.1",
                            "--save", "", *persistence, "--dir", "{logs}"], REDIS_PORT)


def fake_redis_server(script: Path) -> Server:
    """A Redis stand-in that answers with the replies in the JSON file `script`; the commands
    it received go to logs/fake-redis.commands (see servers/fake_redis.py)."""
    return Server("fake-redis", [PYTHON, "-B", str(SERVERS / "fake_redis.py"),
                                 "--port", str(REDIS_PORT), "--script", str(script),
                                 "--commands", "{logs}/fake-redis.commands"], REDIS_PORT)


def journal_server(cert: Path, key: Path, *, status: int = 200, reason: str | None = None,
                   answer: bool = True, delay: float = 0.0, hold_first: bool = False,
                   answers: list | None = None, sometimes: dict | None = None,
                   port: int = JOURNAL_PORT, name: str = "journal") -> Server:
    """The journal server; its requests go to logs/<name>.requests (see `posts`). It answers
    each request `delay` seconds after receiving it; with `hold_first`, the first gets no
    answer, its connection held open until the forwarder gives up on it. `answers` and
    `sometimes` choose other answers (see servers/journal_server.py)."""
    argv = [PYTHON, "-B", str(SERVERS / "journal_server.py"), "--port", str(port),
            "--cert", str(cert), "--key", str(key), "--requests", f"{{logs}}/{name}.requests",
            "--status", str(status), "--delay", str(delay)]
    if answers:
        argv += ["--answers", json.dumps(answers)]
    if sometimes:
        argv += ["--sometimes", json.dumps(sometimes)]
    if reason is not None:
        argv += ["--reason", reason]
    if not answer:
        argv.append("--no-answer")
    if hold_first:
        argv.append("--hold-first")
    return Server(name, argv, port)


def redis_commands(*commands: list[str], wait: float = 0.0) -> list[str]:
    """A command line that sends Redis commands over one connection and prints each reply as a
    line of JSON; an "@PATH" argument stands for the bytes of the file PATH."""
    argv = [PYTHON, "-B", str(SERVERS / "redis_command.py"), "--port", str(REDIS_PORT),
            "--wait", str(wait)]
    for number, command in enumerate(commands):
        argv += [";"] * (number > 0) + list(command)
    return argv


def rpush(directory: Path, queue: str, messages: list[bytes]) -> list[str]:
    """An RPUSH that appends the messages to the list `queue` byte for byte (kept as files
    in `directory`)."""
    directory.mkdir(parents=True, exist_ok=True)
    start = len(list(directory.iterdir()))
    paths = []
    for number, message in enumerate(messages, start):
        path = directory / f"{number:04}"
        path.write_bytes(message)
        paths.append(f"@{path}")
    return ["RPUSH", queue, *paths]


# --- records -------------------------------------------------------------------

class RawJson(bytes):
    """A member value written into the record as it stands."""


def message(*members: tuple[str, object]) -> bytes:
    """A record's JSON text from (key, value) pairs in order. A str is encoded as JSON, an int
    written as it is, None as null, bytes go between quotes unchanged and RawJson as it stands."""
    parts = []
    for key, value in members:
        if isinstance(value, RawJson):
            text = bytes(value)
        elif isinstance(value, bytes):
            text = b'"' + value + b'"'
        elif value is None:
            text = b"null"
        elif isinstance(value, int):
            text = str(value).encode()
        else:
            text = json.dumps(value, ensure_ascii=False).encode()
        parts.append(json.dumps(key).encode() + b":" + text)
    return b"{" + b",".join(parts) + b"}"


@dataclass(frozen=True)
class Journal:
    """A record to push, and what the forwarder must make of it: `fields` holds the members
    the digest line and the upload carry, after the boot mark (absent ones are empty)."""

    name: str
    message: bytes
    fields: dict = field(default_factory=dict)

    def get(self, key: str):
        return self.fields.get(key, 0 if key == "Seq" else "")

    def digest_head(self) -> str:
        """The digest line up to and including the message length."""
        g = self.get
        return (f"[{g('cal_yn')}]{g('utc')}, {g('Seq'):06d}, {g('veltoCount'):>3}, "
                f"{g('veltoCheck')}, {g('latitude')}, {g('longitude')}, {g('posstatus')}, "
                f"{g('distance'):>11}m, {g('speed'):>11}km, {g('veltodata'):>4}, "
                f"{g('veltocalc')}, {len(self.message):03d}")

    def upload_body(self, compact: bool) -> bytes:
        """The exact body the journal server must receive."""
        members = {key: self.get(key) for key in VELTO_KEYS}
        if compact:
            text = json.dumps(members, ensure_ascii=False, separators=(",", ":"))
        else:
            text = json.dumps(members, ensure_ascii=False, indent=4, separators=(",", ": "))
        # Safe to embed in HTML and in JavaScript source.
        for char, escape in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                             ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
            text = text.replace(char, escape)
        return text.encode()


# --- reading what happened ----------------------------------------------------

DURATION = r"0s|\d+(?:\.\d*[1-9])?(?:ns|µs|ms)|(?:\d+h)?(?:\d+m)?\d+(?:\.\d*[1-9])?s"
# The end of a digest line after an upload or NOSEND.
LINE_END = re.compile(rf", (?P<answer>.*), (?P<time>\d\d:\d\d:\d\d\.\d{{4}}), "
                      rf"(?P<elapsed>{DURATION})")
POP_FAILED = "ERR! redis BLPOP Failed: "
# A record without an answer stays first; this line tells when it is tried again.
KEPT = re.compile(r"WARN JOURNAL KEPT : no answer, next try in (?P<pause>\S+), "
                  r"(?:(?P<waiting>\d+) records? waits? behind it|records waiting behind it "
                  r"unknown: .+)")
UNITS = {"h": 3600.0, "m": 60.0, "s": 1.0, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}


def seconds(duration: str) -> float:
    """The value of a duration such as 1m2.5s, 152.3ms or 850µs."""
    return sum(float(number) * UNITS[unit]
               for number, unit in re.findall(r"([\d.]+)(h|ms|µs|ns|m|s)", duration))


def lines_after_report(result) -> list[str]:
    """The complete lines that follow the settings report; log lines without their time
    stamps. A digest line must be UTF-8 (a byte that isn't would otherwise pass for the
    U+FFFD that replaced it); log lines may quote a decoder's view of broken input."""
    text = result.stdout_bytes.decode("utf-8", errors="surrogateescape")
    lines = []
    for line in device_files.parse_startup(text).rest.split("\n")[:-1]:
        raw = line.encode("utf-8", errors="surrogateescape")
        if device_files.LOG_STAMP.match(line):
            lines.append(device_files.log_message(raw.decode("utf-8", errors="replace")))
            continue
        try:
            lines.append(raw.decode("utf-8"))
        except UnicodeDecodeError as error:
            raise AssertionError(f"digest line not UTF-8 ({error}): {raw[:300]!r}") from None
    return lines


def digest_ended_by(utc: str) -> str:
    """A stop_when that waits for the whole digest line of the record with this utc."""
    return rf"\]{re.escape(utc)}, [^\n]*\n"


def in_flight(queue: str) -> str:
    """The list that holds a forwarder's record between taking it and its answer."""
    return f"{queue}:inflight"


def posts(result, server: str = "journal") -> list[dict]:
    """The requests the journal server (or the one named `server`) received, in order, with
    the body as bytes and the headers as [name, value] pairs in the order sent."""
    requests = result.json_lines(f"{server}.requests")
    for request in requests:
        request["body"] = base64.b64decode(request["body"])
    return requests


# --- answers that say "not taken", and several records in flight -------------------------

# Answers that keep the record first, to be tried again; every other answer delivers it.
KEPT_STATUSES = (408, 429, 502, 503, 504)
# The most records a forwarder keeps in flight, and the settings that leave its window to
# adapt (no POSTWINDOW; the cases that hold the server's order post one at a time).
MAX_WINDOW = 16
ADAPTIVE_WINDOW = {"network": {"POSTWINDOW": None}}
# A kept record's line, for any reason ("no answer", "503 Service Unavailable").
KEPT_ANY = re.compile(r"WARN JOURNAL KEPT : (?P<why>.+?), next try in (?P<pause>[^,\s]+)(?:, .*)?")
NGINX_PORT = JOURNAL_PORT
BACKEND_PORT = 8443
NGINX_PURPOSE = "The journal server's reverse proxy: HTTP/2 offered by ALPN, HTTP/1.1 to the backend."
NGINX_ACCESS_LOG = """\
  log_format protocol '$server_protocol $status $connection $connection_requests';
  access_log logs/nginx-access.log protocol;"""
NGINX_HTTP = """\
  upstream journal {{ server 127.0.0.1:{backend}; keepalive 16; }}
  server {{
    listen 127.0.0.1:{port} ssl http2;
    server_name {host};
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location / {{
      proxy_pass https://journal;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
      proxy_ssl_verify off;
      proxy_ssl_session_reuse on;
    }}
  }}
"""


def until_drained(*queues: str, limit: float = 25.0) -> list[str]:
    """A command that waits, `limit` seconds at most, until the queues and their in-flight
    lists are empty: with several records in flight, the last record's line may come while
    an earlier one, kept, still waits for its next try."""
    lengths = shlex.join(redis_commands(*(["LLEN", name] for q in queues
                                          for name in (q, in_flight(q)))))
    return ["sh", "-c", f"end=$(( $(date +%s) + {int(limit)} )); while :; do "
            f"out=$({lengths}) && [ -z \"$(printf %s \"$out\" | tr -d '0\\n')\" ] && exit 0; "
            f"[ $(date +%s) -lt $end ] || exit 1; sleep 0.1; done"]


def nginx_front(directory: Path, host: str, cert: Path, key: Path) -> Server:
    """nginx in front of a journal server on BACKEND_PORT, offering HTTP/2; each request's
    protocol and status go to logs/nginx-access.log (see `front_protocols`). With the backend
    stopped it answers 502, as a reverse proxy does while its backend restarts."""
    directory.mkdir(parents=True, exist_ok=True)
    conf = directory / "nginx.conf"
    conf.write_text(nginx.config(NGINX_PURPOSE, NGINX_HTTP.format(
        backend=BACKEND_PORT, port=NGINX_PORT, host=host, cert=cert, key=key),
        connections=256, access_log=NGINX_ACCESS_LOG))
    return nginx.server(conf, NGINX_PORT)


HAPROXY_CONF = """\
# The journal server's reverse proxy: HTTP/2 offered by ALPN, HTTP/1.1 to the backend. Each
# request's protocol and status go to standard output, which is logs/haproxy.log.
global
  log stdout format raw local0
defaults
  mode http
  log global
  log-format "%HV %ST"
  # A refused backend is tried again shortly, then answered 503 "No server is available".
  retries 2
  timeout connect 250ms
  timeout client 60s
  timeout server 60s
frontend journal
  bind 127.0.0.1:{port} ssl crt {pem} alpn h2,http/1.1
  default_backend journal
backend journal
  server journal 127.0.0.1:{backend} ssl verify none
"""


def haproxy_front(directory: Path, cert: Path, key: Path) -> Server:
    """HAProxy in front of a journal server on BACKEND_PORT, offering HTTP/2; see
    `front_protocols`. With the backend stopped it answers 503."""
    directory.mkdir(parents=True, exist_ok=True)
    pem = directory / "haproxy.pem"
    pem.write_bytes(cert.read_bytes() + key.read_bytes())
    conf = directory / "haproxy.cfg"
    conf.write_text(HAPROXY_CONF.format(backend=BACKEND_PORT, port=NGINX_PORT, pem=pem))
    return Server("haproxy", ["haproxy", "-db", "-f", str(conf)], NGINX_PORT)


def front_protocols(result, front: str = "nginx") -> list[str]:
    """The protocol of each request the reverse proxy answered ("HTTP/2.0"), in order."""
    log = result.log("nginx-access.log" if front == "nginx" else "haproxy.log")
    return [line.split()[0] for line in log.splitlines() if line.startswith("HTTP/")]


def taken(result) -> list[int]:
    """The Seq of each post the journal server took (answered neither with a kept status nor
    not at all), in the order received."""
    return [json.loads(p["body"])["Seq"] for p in posts(result)
            if p.get("status") is not None and p["status"] not in KEPT_STATUSES]


def assert_each_taken(received: list[int], pushed: list[int], *, repeats: int, window: int,
                      case: str) -> dict:
    """Every pushed record was taken, none unknown, at most `repeats` of them again, and each
    first arrived at most `window` places from its place in the list (the neighbours of one
    window may finish in another order). Prints and returns the figures."""
    figures = {"pushed": len(pushed), "delivered": len(set(pushed) & set(received)),
               "repeated": len(received) - len(set(received)),
               "lost": len(set(pushed) - set(received))}
    print(f"{case}: " + ", ".join(f"{name} {value}" for name, value in figures.items()))
    assert figures["lost"] == 0 and set(received) <= set(pushed), (case, received)
    assert figures["repeated"] <= repeats, (case, received)
    first = list(dict.fromkeys(received))
    place = {seq: number for number, seq in enumerate(pushed)}
    moved = max(abs(place[seq] - number) for number, seq in enumerate(first))
    assert moved <= window, (case, moved, first)
    return figures


# --- a forwarder's device, and what its runs must show -----------------------------

SERVER_LINE = f"INFO MQTT SERVER : {MQNET}"
# Uploads need the plain settings: a Broadcom board's set switches MQTTHTTP off.
# One post at a time: these cases hold the journal server's order and at most one record in
# flight; a case of the window sets POSTWINDOW itself.
FORWARDER_SETTINGS = changed({"velto": {"SOC": "0"},
                              "network": {"MQNET": MQNET, "POSTWINDOW": "1"}})
QUEUE_OF = {"fenu": "velto0", "wisk": "velto1"}  # TURN 0 in the default settings


def queue_line(queue: str, queue_id: str = "1") -> str:
    return f"INFO MQTT QUEUE  : {queue} [{queue_id}]"


@dataclass
class Forwarder:
    """One device for the forwarder: its settings, Redis, and the servers a case asks for."""

    sandbox: Sandbox
    deployment: object
    tls: tuple[Path, Path]

    def set_up(self, *, connected: bool = True, journal: dict | None = None,
               settings: dict | None = None, redis: Server | None = None) -> None:
        """`connected` puts up the probe page (CONNECT FLAG "1"); `journal` holds the
        journal server's options, None for no server; `redis` replaces the real one."""
        self.sandbox.write(SETTINGS_PATH, device_files.render_ini(changed(settings or {},
                                                                          FORWARDER_SETTINGS)))
        self.sandbox.servers.append(redis or redis_server())
        if connected:
            self.sandbox.servers.append(probe_web_server(self.deployment.probe_port))
        if journal is not None:
            self.sandbox.servers.append(journal_server(*self.tls, **journal))

    def rpush(self, queue: str, journals: list[Journal | bytes]) -> list[str]:
        """An RPUSH of the records' messages, for redis_commands."""
        messages = [j.message if isinstance(j, Journal) else j for j in journals]
        return rpush(self.sandbox.directory / "records", queue, messages)

    def push(self, queue: str, journals: list[Journal | bytes]) -> list[str]:
        """A command line that appends the records to the list."""
        return redis_commands(self.rpush(queue, journals))


def stopped_cleanly(result) -> list[str]:
    """The lines after the report of a run that was still going when its last line came."""
    assert result.stopped and not result.timed_out, result.describe()
    assert result.stderr == "", result.describe()
    return lines_after_report(result)


def assert_delivered(line: str, journal: Journal, answer: str) -> re.Match:
    """Checks one digest line of an upload; returns the match of its end (answer, time, elapsed)."""
    head = journal.digest_head()
    assert line.startswith(head), f"{journal.name}:\n{line!r}\n{head!r}"
    end = LINE_END.fullmatch(line[len(head):])
    assert end and end["answer"] == answer, f"{journal.name}: {line!r}"
    return end


def assert_posts(result, deployment, bodies: list[bytes]) -> list[dict]:
    """The journal server got exactly these bodies, in this order, each as the one
    kind of request the forwarder makes."""
    received = posts(result)
    assert [r["body"] for r in received] == bodies, result.describe()
    for request in received:
        assert (request["method"], request["path"], request["version"]) == \
            ("POST", "/BYVZULRequestJournal.json", "HTTP/1.1")
        headers = {name.lower(): value for name, value in request["headers"]}
        # Only the content type is the forwarder's own; no Expect, no chunking, no user agent.
        assert sorted(headers) == ["accept", "content-length", "content-type", "host"], request
        assert headers["content-type"] == "application/json"
        assert headers["host"] == deployment.journal_host
        assert headers["content-length"] == str(len(request["body"]))
    return received


# Two records of one list, in order.
TWO_RECORDS = [Journal(name, message(("utc", name), ("bootid", device_files.BOOT_ID), ("cal_yn", "1"),
                                     ("Seq", seq)), {"utc": name, "cal_yn": "1", "Seq": seq})
               for seq, name in ((1, "first"), (2, "second"))]


def records(first: int, count: int) -> list[Journal]:
    """`count` records numbered from `first` (utc rec-NNN, Seq NNN), for runs of many."""
    return [Journal(f"rec-{seq:03}", message(("utc", f"rec-{seq:03}"), ("bootid", device_files.BOOT_ID),
                                             ("cal_yn", "1"), ("Seq", seq)),
                    {"utc": f"rec-{seq:03}", "cal_yn": "1", "Seq": seq})
            for seq in range(first, first + count)]


def record_of_length(name: str, seq: int, length: int, *, member: str = "gsvinfo",
                     fill: str = "g") -> Journal:
    """A record of exactly `length` bytes (utc `name`, Seq `seq`), padded with `fill` in
    `member` (by default one that the upload does not carry)."""
    def build(pad: int) -> bytes:
        return message(("utc", name), ("bootid", device_files.BOOT_ID), ("cal_yn", "1"), ("Seq", seq),
                       (member, fill * pad))
    pad = length - len(build(0))
    built = build(pad)
    if len(built) != length:
        raise ValueError(f"no record of {length} bytes")
    fields = {"utc": name, "cal_yn": "1", "Seq": seq}
    if member in VELTO_KEYS:
        fields[member] = fill * pad
    return Journal(name, built, fields)


def list_lengths(*queues: str) -> list[str]:
    """A command line printing the length of each queue and of its in-flight list."""
    return redis_commands(*(["LLEN", name] for q in queues for name in (q, in_flight(q))))
