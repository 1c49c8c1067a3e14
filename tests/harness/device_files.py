"""The device's own files for sandbox runs, and readers for the start-up output.

A settings file is held as {section: {key: value}} in file order; `changed`
makes a variant, `render_ini` writes it out. `install` puts a complete,
loadable device into a sandbox. `parse_startup` splits a program's standard
output into the log lines before the settings report, the report, and the rest.
"""

from __future__ import annotations

import copy
import re
from dataclasses import dataclass

SETTINGS_PATH = "/fsapp/ctrl/velto.ini"
QUEUE_ID_PATH = "/fsapp/state/queue_id"
BOOT_ID_PATH = "/fsapp/state/boot_id"
SERIAL = "00000000a1b2c3d4"
BOOT_ID = "3f9c2a0e-5b7d-4c1e-9a8f-0d2b6e4c7a15"
# Fenu and wisk end at once when nothing listens at MQNET, just after the start-up.
CLOSED_PORT = "127.0.0.1:1"

PROGRAMS = ("veltoup", "dako", "fenu", "wisk")

# Plain keys (read when SOC is "0") and per-board keys (read otherwise) carry
# distinct values, so a report shows which set was read and which was applied.
DEFAULT_SETTINGS: dict[str, dict[str, str]] = {
    "velto": {
        "MCID": "20417", "MCSID": "3", "MCTYPE": "BUS", "MODEL": "VX-200", "FV": "1.4.2",
        "MFDT": "2023-01-15", "JTYPE": "1", "TV": "3", "VH": "12", "VY": "2023", "GAP": "10",
        "LCD": "1", "DEBUG": "3", "CO2": "450", "SIMUL": "0", "TEST": "0", "SOC": "1",
    },
    "network": {
        "HTTPS": "1",
        "URL": "http://update.test/fw", "RS485": "/dev/ttyS0", "USBDEV": "/dev/ttyUSB9",
        "GNSS": "plain-gnss", "HTTPSEND": "9", "GPSTUNE": "9",
        "URL01": "http://update01.test/fw", "URL02": "http://update02.test/fw",
        "RS48501": "/dev/ttyAMA0", "RS48502": "/dev/ttyS2",
        "USBDEV01": "/dev/ttyUSB0", "USBDEV02": "/dev/ttyUSB1",
        "GNSS01": "ublox", "GNSS02": "quectel", "CO2S": "K30",
        "HTTPSEND01": "1", "HTTPSEND02": "2", "GPSTUNE01": "5", "GPSTUNE02": "6",
        "UPDATE": "/manifest.json", "MQNET": CLOSED_PORT, "UPS": "9", "UPSRETRY": "3",
        "MQTTSEND": "1", "MQTTHTTP": "1", "TUNEDEPTH": "7",
    },
    "env": {"ROOT": "/fsapp", "BOOTSTATE": QUEUE_ID_PATH, "TURN": "0", "TMP": "/fsapp/tmp"},
    "uuid": {"BOOTINFO": BOOT_ID_PATH},
}


def changed(changes: dict[str, dict[str, str | None] | None],
            base: dict[str, dict[str, str]] = DEFAULT_SETTINGS) -> dict[str, dict[str, str]]:
    """A copy of `base` with changes: a section or key given as None is removed."""
    result = copy.deepcopy(base)
    for section, keys in changes.items():
        if keys is None:
            result.pop(section, None)
            continue
        target = result.setdefault(section, {})
        for key, value in keys.items():
            if value is None:
                target.pop(key, None)
            else:
                target[key] = value
    return result


def render_ini(settings: dict[str, dict[str, str]]) -> str:
    return "\n".join(f"[{section}]\n" + "".join(f"{key} = {value}\n" for key, value in keys.items())
                     for section, keys in settings.items())


def cpuinfo(hardware: str | None = "BCM2835", serial_line: str | None = f"Serial\t\t: {SERIAL}") -> str:
    """A /proc/cpuinfo as a 32-bit ARM board shows it; None leaves a line out."""
    lines = []
    for n in range(4):
        lines += [f"processor\t: {n}", "model name\t: ARMv7 Processor rev 4 (v7l)",
                  "BogoMIPS\t: 38.40",
                  "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt",
                  "CPU implementer\t: 0x41", "CPU architecture: 7", "CPU part\t: 0xd03", ""]
    if hardware is not None:
        lines.append(f"Hardware\t: {hardware}")
    lines.append("Revision\t: a02082")
    if serial_line is not None:
        lines.append(serial_line)
    lines.append("Model\t\t: Single-board computer rev 1.2")
    return "\n".join(lines) + "\n"


def install(sandbox, settings: dict[str, dict[str, str]] = DEFAULT_SETTINGS) -> None:
    """Gives the sandbox a complete device: settings, a Broadcom board, queue id 1 and a boot id."""
    sandbox.write(SETTINGS_PATH, render_ini(settings))
    sandbox.cpuinfo = cpuinfo()
    sandbox.write(QUEUE_ID_PATH, "1\n")
    # The loader trims the boot-id file; the blanks make sure it does.
    sandbox.write(BOOT_ID_PATH, f"  {BOOT_ID} \n")


# --- reading the output -------------------------------------------------------

# The time stamp that opens every console log line, "[2024-05-01 12:00:00] "; LOG_STAMP matches
# it at the start of one line, LINE_STAMPS at the start of each line of a whole output.
LOG_STAMP = re.compile(r"\[(?P<stamp>(?P<year>\d{4})-(?P<month>\d{2})-(?P<day>\d{2}) "
                       r"\d{2}:\d{2}:\d{2})\] ")
LINE_STAMPS = re.compile("^" + LOG_STAMP.pattern, re.M)
FATAL_LINE = re.compile(
    r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} !!!  Subscriber : Error INI file read: (.*)\n", re.S)
REPORT_RULE = "=" * 60
REPORT_LENGTH = 43


def log_message(line: str) -> str:
    """The message of one console log line, without its time stamp."""
    stamp = LOG_STAMP.match(line)
    assert stamp, f"not a console log line: {line!r}"
    return line[stamp.end():]


def fatal_error(stderr: str) -> str:
    """The error text of the one fatal start-up line that must make up all of stderr."""
    match = FATAL_LINE.fullmatch(stderr)
    assert match, f"stderr is not exactly one fatal start-up line: {stderr!r}"
    return match.group(1)


@dataclass
class Startup:
    before: list[str]  # messages logged before the report, without time stamps
    report: list[str]  # the report's 43 messages
    report_date: str   # the date of the report's first line, as YYYYMMDD
    rest: str          # everything after the report

    def values(self) -> dict[str, str]:
        """The report's value lines as {label: value}."""
        values = {}
        for message in self.report:
            if message.startswith("###"):
                assert message[3:5] == "  " and message[23:25] == ": ", f"misaligned: {message!r}"
                values[message[5:23].rstrip()] = message[25:]
        return values


def parse_startup(stdout: str) -> Startup:
    lines = stdout.split("\n")
    start = next((i for i, line in enumerate(lines)
                  if LOG_STAMP.match(line) and log_message(line) == REPORT_RULE), None)
    assert start is not None, f"no settings report in:\n{stdout}"
    report_lines = lines[start:start + REPORT_LENGTH]
    assert len(report_lines) == REPORT_LENGTH, f"report cut short:\n{stdout}"
    report = [log_message(line) for line in report_lines]
    assert report[-1] == REPORT_RULE, f"report does not end after {REPORT_LENGTH} lines:\n{stdout}"
    date = "".join(LOG_STAMP.match(lines[start]).group("year", "month", "day"))
    return Startup(before=[log_message(line) for line in lines[:start]], report=report,
                   report_date=date, rest="\n".join(lines[start + REPORT_LENGTH:]))


def nested(depth: int) -> bytes:
    """`depth` JSON arrays one inside the other: input that exhausts a reader that recurses."""
    return b"[" * depth + b"]" * depth
