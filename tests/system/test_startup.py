"""The start-up every program runs: settings load, identity, connectivity
probe, board detection and the settings report, seen from outside.

Report cases run `fenu` with MQNET at a closed port, so it ends right after the
start-up; only the output up to the end of the report is checked.
"""

import random
import re

import pytest

from tests.harness import device_files
from tests.harness.device_files import BOOT_ID_PATH, PROGRAMS, QUEUE_ID_PATH, SERIAL, SETTINGS_PATH, changed
from tests.harness.sandbox import probe_web_server

PROBE_FAILED = "ERR! checkInternetConnection() Failed"
SID = re.compile(rf"(\d{{8}}){SERIAL}-[0-9a-f]{{8}}-[0-9a-f]{{4}}-4[0-9a-f]{{3}}-[89ab][0-9a-f]{{3}}-[0-9a-f]{{12}}")
MARK = " <------------------------------ PLEASE CHECK"


def with_probe_page(sandbox, deployment, **answer):
    sandbox.servers.append(probe_web_server(deployment.probe_port, **answer))


def started(result) -> device_files.Startup:
    """The start-up output of a run that must have loaded its settings."""
    assert result.status == 0 and result.stderr == "", result.describe()
    return device_files.parse_startup(result.stdout)


# --- the settings report --------------------------------------------------------

EXPECTED_REPORT = """\
============================================================
[velto]
###  MCID              : 20417
###  MCSID             : 3
###  MCTYPE            : BUS
###  VELTO MODEL       : VX-200
###  FIRMWARE VERSION  : 1.4.2
###  CO2               : K30
###  DEBUG             : 3
###  SIMUL             : 0
###  TEST              : 0
[network]
###  HTTPS             : 1
###  URL               : http://update01.test/fw
###  UPDATE            : /manifest.json
###  MQNET             : 127.0.0.1:1
###  RS485             : /dev/ttyAMA0
###  GNSS              : ublox
###  GPSTUNE           : 5
###  CO2 SENSOR        : 
###  UPS               : 1
###  UPS RETRY COUNT   : 3
###  HTTPSEND          : 1
###  MQTTSEND          : 0
###  MQTTHTTP          : 0
[env]
###  ROOT              : /fsapp
###  BOOTSTATE         : /fsapp/state/queue_id
###  TURN              : 0
###  QUEUEID           : 1
###  TMP               : /fsapp/tmp
[uuid]
###  BOOTINFO          : /fsapp/state/boot_id
[system]
###  H/W Serial        : 00000000a1b2c3d4
###  SID               : <sid>
###  BOOTID            : 3f9c2a0e-5b7d-4c1e-9a8f-0d2b6e4c7a15
[Internet]
###  CONNECT FLAG      : 1
[Operation Mode]
###  TEST MODE         : 0
###  GPS TUNE DEPTH    : 7 [7]
============================================================"""


def test_report_of_a_broadcom_board_with_per_board_settings(sandbox, deployment):
    with_probe_page(sandbox, deployment, status=404)
    startup = started(sandbox.run("fenu"))

    assert startup.before == ["INFO /proc/cpuinfo soc : BCM2835"]
    sid = SID.fullmatch(startup.values()["SID"])
    assert sid, startup.values()["SID"]
    assert sid.group(1) == startup.report_date
    report = [line if not line.startswith("###  SID ") else "###  SID               : <sid>"
              for line in startup.report]
    assert report == EXPECTED_REPORT.split("\n")


def test_each_load_makes_a_new_sid(sandbox):
    first, second = (started(sandbox.run("fenu")).values()["SID"] for _ in range(2))
    assert first != second
    assert first[:8 + len(SERIAL)] == second[:8 + len(SERIAL)]


BOARD_FIELDS = ("URL", "RS485", "GNSS", "GPSTUNE", "CO2", "CO2 SENSOR", "UPS", "HTTPSEND",
                "MQTTSEND", "MQTTHTTP")


@pytest.mark.parametrize("soc, hardware, soc_line, expected", [
    pytest.param("0", "BCM2835", "INFO /proc/cpuinfo soc : BCM2835",
                 ("http://update.test/fw", "/dev/ttyS0", "plain-gnss", "9", "450", "K30", "9", "9",
                  "1", "1"),
                 id="plain-settings-on-broadcom"),
    pytest.param("1", "Allwinner sun8i Family", "INFO /proc/cpuinfo soc : Allwinner sun8i Family",
                 ("http://update02.test/fw", "/dev/ttyS2", "quectel", "6", "K30", "", "2", "2",
                  "1", "1"),
                 id="per-board-on-sun8i"),
    pytest.param("1", "Generic DT based system", "INFO /proc/cpuinfo soc : Generic DT based system",
                 ("", "", "", "", "450", "", "9", "", "1", "1"),
                 id="per-board-on-other-board"),
    pytest.param("1", None, "ERR! /proc/cpuinfo soc not found",
                 ("", "", "", "", "450", "", "9", "", "1", "1"),
                 id="per-board-without-hardware-line"),
    pytest.param("2", "BCM2835", "INFO /proc/cpuinfo soc : BCM2835",
                 ("", "", "", "", "450", "", "9", "", "1", "1"),
                 id="per-board-keys-but-no-set-applied"),
])
def test_board_settings_in_report(sandbox, deployment, soc, hardware, soc_line, expected):
    sandbox.write(SETTINGS_PATH, device_files.render_ini(changed({"velto": {"SOC": soc}})))
    sandbox.cpuinfo = device_files.cpuinfo(hardware=hardware)
    with_probe_page(sandbox, deployment, status=404)
    startup = started(sandbox.run("fenu"))

    assert startup.before == [soc_line]
    values = startup.values()
    assert {field: values[field] for field in BOARD_FIELDS} == dict(zip(BOARD_FIELDS, expected))


def test_settings_that_need_attention(sandbox, deployment):
    sandbox.write(SETTINGS_PATH, device_files.render_ini(changed({
        "velto": {"SIMUL": "1", "TEST": "1"},
        "network": {"UPSRETRY": "0", "TUNEDEPTH": "x"},
    })))
    with_probe_page(sandbox, deployment, status=404)
    startup = started(sandbox.run("fenu"))

    assert startup.before == [
        "WARN UPS RETRY COUNT is '0' !!! RESET COUNT 7 AMEND",
        "WARN gps tune buffersize is 'x' !!! RESET SIZE 5 AMEND",
        "INFO /proc/cpuinfo soc : BCM2835",
    ]
    values = startup.values()
    assert values["SIMUL"] == "1" + MARK
    assert values["TEST"] == "1" + MARK
    assert values["TEST MODE"] == "1"
    assert values["UPS RETRY COUNT"] == "7"
    assert values["GPS TUNE DEPTH"] == "x [5]"


def test_missing_queue_id_file_logs_and_reads_as_zero(sandbox, deployment):
    sandbox.remove(QUEUE_ID_PATH)
    with_probe_page(sandbox, deployment, status=404)
    startup = started(sandbox.run("fenu"))

    assert startup.before == [
        f"ERR! ERROR GET QUEUEID : open {QUEUE_ID_PATH}: No such file or directory",
        "INFO /proc/cpuinfo soc : BCM2835",
    ]
    assert startup.values()["QUEUEID"] == "0"


# --- DEBUG 0 -------------------------------------------------------------------

def test_debug_zero_silences_every_log_line(sandbox):
    # Each of these would log a line at the default threshold.
    sandbox.write(SETTINGS_PATH, device_files.render_ini(changed({
        "velto": {"DEBUG": "0"}, "network": {"UPSRETRY": "0", "TUNEDEPTH": "x"}})))
    sandbox.remove(QUEUE_ID_PATH)
    result = sandbox.run("fenu")
    assert (result.status, result.stdout, result.stderr) == (0, "", ""), result.describe()


def test_debug_zero_keeps_the_fatal_line(sandbox):
    sandbox.write(SETTINGS_PATH, device_files.render_ini(changed({"velto": {"DEBUG": "0"}, "uuid": None})))
    results = sandbox.run_each(PROGRAMS)

    # The updater reports a failed load through the log, so it is silenced too.
    updater = results["veltoup"]
    assert (updater.status, updater.stdout, updater.stderr) == (0, "", ""), updater.describe()
    for name in ("dako", "fenu", "wisk"):
        result = results[name]
        assert result.status == 1 and result.stdout == "", result.describe()
        assert device_files.fatal_error(result.stderr) == \
            "section 'uuid' does not exist : cfg.GetSection('uuid')"


# --- load failures ---------------------------------------------------------------

def without_section(name):
    return lambda sandbox: sandbox.write(SETTINGS_PATH, device_files.render_ini(changed({name: None})))


def with_cpuinfo(text):
    def arrange(sandbox):
        sandbox.cpuinfo = text
    return arrange


def with_extra_line(line):
    """Appends a line to the settings file; the expected error names its number."""
    text = device_files.render_ini(device_files.DEFAULT_SETTINGS)
    number = text.count("\n") + 1
    return (lambda sandbox: sandbox.write(SETTINGS_PATH, text + line + "\n")), number


UNCLOSED_HEADER, UNCLOSED_HEADER_LINE = with_extra_line("[extra")
NO_DELIMITER, NO_DELIMITER_LINE = with_extra_line("SOC 1")
EMPTY_KEY, EMPTY_KEY_LINE = with_extra_line("= 1")

LOAD_FAILURES = [
    pytest.param(lambda sandbox: sandbox.remove(SETTINGS_PATH),
                 re.escape(f"open {SETTINGS_PATH}: No such file or directory : ini.Load(...)"),
                 id="settings-file-missing"),
    *(pytest.param(without_section(name),
                   re.escape(f"section '{name}' does not exist : cfg.GetSection('{name}')"),
                   id=f"section-{name}-missing")
      for name in ("velto", "network", "env", "uuid")),
    pytest.param(with_cpuinfo(device_files.cpuinfo(serial_line=None)),
                 re.escape("Hardware serial number not found : getHardwareSerialNumber()"),
                 id="no-serial-line"),
    pytest.param(with_cpuinfo(device_files.cpuinfo(serial_line="Serial: 1234")),
                 re.escape("Hardware serial number not found : getHardwareSerialNumber()"),
                 id="serial-line-without-value-field"),
    pytest.param(lambda sandbox: sandbox.remove(BOOT_ID_PATH),
                 re.escape(f"open {BOOT_ID_PATH}: No such file or directory : getBootID(...)"),
                 id="boot-id-file-missing"),
    pytest.param(UNCLOSED_HEADER, rf"line {UNCLOSED_HEADER_LINE}: .+ : ini\.Load\(\.\.\.\)",
                 id="syntax-unclosed-section-header"),
    pytest.param(NO_DELIMITER, rf"line {NO_DELIMITER_LINE}: .+ : ini\.Load\(\.\.\.\)",
                 id="syntax-key-without-delimiter"),
    pytest.param(EMPTY_KEY, rf"line {EMPTY_KEY_LINE}: .+ : ini\.Load\(\.\.\.\)",
                 id="syntax-empty-key"),
]


@pytest.mark.parametrize("arrange, error", LOAD_FAILURES)
def test_load_failure_stops_every_program(sandbox, arrange, error):
    arrange(sandbox)
    results = sandbox.run_each(PROGRAMS)

    updater = results["veltoup"]
    assert updater.status == 0 and updater.stderr == "", updater.describe()
    lines = updater.stdout.split("\n")
    assert len(lines) == 2 and lines[1] == "", updater.describe()
    assert re.fullmatch(f"ERR! {error}", device_files.log_message(lines[0])), updater.describe()
    for name in ("dako", "fenu", "wisk"):
        result = results[name]
        assert result.status == 1 and result.stdout == "", result.describe()
        assert re.fullmatch(error, device_files.fatal_error(result.stderr)), result.describe()


def upsretry_zero_without_env(sandbox):
    sandbox.write(SETTINGS_PATH, device_files.render_ini(changed({"network": {"UPSRETRY": "0"},
                                                                  "env": None})))


def no_queue_id_without_uuid(sandbox):
    sandbox.remove(QUEUE_ID_PATH)
    without_section("uuid")(sandbox)


@pytest.mark.parametrize("arrange, logged, error", [
    pytest.param(upsretry_zero_without_env, "WARN UPS RETRY COUNT is '0' !!! RESET COUNT 7 AMEND",
                 "section 'env' does not exist : cfg.GetSection('env')",
                 id="upsretry-warning-then-env-missing"),
    pytest.param(no_queue_id_without_uuid,
                 f"ERR! ERROR GET QUEUEID : open {QUEUE_ID_PATH}: No such file or directory",
                 "section 'uuid' does not exist : cfg.GetSection('uuid')",
                 id="queue-id-error-then-uuid-missing"),
])
def test_load_logs_its_lines_before_a_later_failure(sandbox, arrange, logged, error):
    arrange(sandbox)
    results = sandbox.run_each(["veltoup", "fenu"])

    updater = results["veltoup"]
    lines = [device_files.log_message(line) for line in updater.stdout.split("\n")[:-1]]
    assert lines == [logged, f"ERR! {error}"], updater.describe()
    forwarder = results["fenu"]
    assert forwarder.status == 1, forwarder.describe()
    assert [device_files.log_message(line) for line in forwarder.stdout.split("\n")[:-1]] == [logged]
    assert device_files.fatal_error(forwarder.stderr) == error, forwarder.describe()


# --- connectivity probe ---------------------------------------------------------

@pytest.mark.parametrize("answer, flag, probes_received", [
    pytest.param(dict(status=404), "1", 1, id="answers-404"),
    pytest.param(dict(status=500), "1", 1, id="answers-500"),
    pytest.param(dict(status=200, delay=0.3), "1", 1, id="answers-within-the-limit"),
    pytest.param(None, "0", 0, id="absent"),
    pytest.param(dict(status=200, delay=2), "0", 3, id="answers-after-2s"),
    pytest.param(dict(status=302, location="http://127.0.0.1:1/"), "0", 3,
                 id="redirects-to-a-closed-port"),
])
def test_connectivity_probe(sandbox, deployment, answer, flag, probes_received):
    if answer is not None:
        with_probe_page(sandbox, deployment, **answer)
    result = sandbox.run("fenu")
    startup = started(result)

    failures = 3 if flag == "0" else 0
    assert startup.before == [PROBE_FAILED] * failures + ["INFO /proc/cpuinfo soc : BCM2835"]
    assert startup.values()["CONNECT FLAG"] == flag
    requests = result.json_lines("probe-web.requests")
    assert len(requests) == probes_received
    assert all(r["method"] == "GET" for r in requests)
    if requests:
        assert requests[0]["host"].split(":")[0] == deployment.probe_url_host


def test_probe_host_that_does_not_resolve(sandbox, deployment):
    # The page itself would answer; the look-up of the probe host fails first.
    del sandbox.hosts[deployment.probe_host]
    with_probe_page(sandbox, deployment, status=200)
    result = sandbox.run("fenu")
    startup = started(result)

    assert startup.before == [PROBE_FAILED] * 3 + ["INFO /proc/cpuinfo soc : BCM2835"]
    assert startup.values()["CONNECT FLAG"] == "0"
    assert result.json_lines("probe-web.requests") == []


# --- bad input -------------------------------------------------------------------

def assert_ends_cleanly(result):
    """Either a report and status 0, or the fatal load line and status 1; never a crash or hang."""
    assert not result.timed_out, result.describe()
    assert not result.killed_by_signal, result.describe()
    if result.status == 0:
        assert result.stderr == "", result.describe()
        stamped = [device_files.log_message(line) for line in result.stdout.split("\n")
                   if device_files.LOG_STAMP.match(line)]
        assert stamped.count(device_files.REPORT_RULE) == 2, result.describe()
    else:
        assert result.status == 1, result.describe()
        device_files.fatal_error(result.stderr)


def report_line(label: str, value: bytes) -> bytes:
    return b"###  " + label.ljust(18).encode() + b": " + value + b"\n"


def settings_bytes(*extra_lines: bytes, replace: dict[bytes, bytes] | None = None) -> bytes:
    text = device_files.render_ini(device_files.DEFAULT_SETTINGS).encode()
    for old, new in (replace or {}).items():
        assert old in text
        text = text.replace(old, new)
    return text + b"".join(line + b"\n" for line in extra_lines)


def doubling_references(depth: int) -> bytes:
    """Keys in the unnamed top section, each referring twice to the next: fully
    expanded, MCID would be 2**depth bytes long."""
    keys = b"".join(b"R%d = %%(R%d)s%%(R%d)s\n" % (i, i + 1, i + 1) for i in range(depth))
    return keys + b"R%d = xy\n" % depth + settings_bytes(
        replace={b"MCID = 20417": b"MCID = %(R0)s"})


# Each case: the file's bytes, and what must come of them where the file format
# decides it: report lines ({label: value bytes}) or the end of the load error.
# None: any clean end will do.
BAD_SETTINGS = [
    pytest.param(settings_bytes(replace={b"MCID = 20417": b"MCID = 20\x0017",
                                         b"[env]": b"[e\x00nv]"}), None, id="nul-bytes"),
    pytest.param(settings_bytes(b"\x00" * 4096), None, id="line-of-nul-bytes"),
    pytest.param(settings_bytes(replace={b"MODEL = VX-200": b"MODEL = " + b"m" * (1 << 20)}),
                 {"VELTO MODEL": b"m" * (1 << 20)}, id="one-mib-value"),
    pytest.param(settings_bytes(b"# " + b"c" * (1 << 20)), {"MCID": b"20417"}, id="one-mib-comment"),
    pytest.param(settings_bytes(b"k" * (1 << 20)), None, id="one-mib-line-without-delimiter"),
    pytest.param(settings_bytes(replace={b"MCID = 20417": b'MCID = "20417',
                                         b"MODEL = VX-200": b"MODEL = 'VX-200"}),
                 {"MCID": b'"20417', "VELTO MODEL": b"'VX-200"}, id="unterminated-quotes"),
    pytest.param(settings_bytes(replace={b"MCID = 20417": b"MCID = %(MCID)s"}), None,
                 id="self-reference"),
    pytest.param(settings_bytes(replace={b"MCSID = 3": b"MCSID = %(MCTYPE)s",
                                         b"MCTYPE = BUS": b"MCTYPE = x%(MCSID)s"}), None,
                 id="mutual-references"),
    pytest.param(doubling_references(40), None, id="exponential-references"),
    pytest.param(settings_bytes(b"MCID = 1 \\"), None, id="continuation-at-end-of-file"),
    pytest.param(settings_bytes(replace={b"\n": b"\r"}), None, id="carriage-returns-only"),
    pytest.param(settings_bytes(replace={b"VX-200": b"\xff\xfe\xc3("}),
                 {"VELTO MODEL": b"\xff\xfe\xc3("}, id="invalid-utf8-passes-through"),
    pytest.param(random.Random(7).randbytes(64 * 1024), None, id="random-bytes"),
    pytest.param(settings_bytes()[:700], None, id="truncated"),
    pytest.param(b"", "section 'velto' does not exist : cfg.GetSection('velto')", id="empty"),
]


@pytest.mark.parametrize("content, expected", BAD_SETTINGS)
def test_bad_settings_file(sandbox, content, expected):
    sandbox.write(SETTINGS_PATH, content)
    result = sandbox.run("fenu")
    assert_ends_cleanly(result)
    if isinstance(expected, dict):
        assert result.status == 0, result.describe()
        for label, value in expected.items():
            assert report_line(label, value) in result.stdout_bytes, label
    elif isinstance(expected, str):
        assert result.status == 1 and device_files.fatal_error(result.stderr) == expected, result.describe()


def test_cpuinfo_line_over_64_kib(sandbox, deployment):
    sandbox.cpuinfo = device_files.cpuinfo(hardware="BCM2835" + "x" * (1 << 20))
    with_probe_page(sandbox, deployment, status=404)
    startup = started(sandbox.run("fenu"))

    assert len(startup.before) == 1
    assert startup.before[0].startswith("ERR! /proc/cpuinfo reading failed : ")
    assert startup.values()["URL"] == ""  # no board set applied


@pytest.mark.parametrize("arrange", [
    pytest.param(with_cpuinfo(random.Random(11).randbytes(64 * 1024)), id="cpuinfo-random-bytes"),
    pytest.param(with_cpuinfo(device_files.cpuinfo(hardware="BCM\x002835",
                                                   serial_line=f"Serial\t\t: {SERIAL[:8]}\x00{SERIAL[8:]}")),
                 id="cpuinfo-nul-bytes"),
    pytest.param(lambda sandbox: sandbox.write(BOOT_ID_PATH, random.Random(5).randbytes(4096)),
                 id="boot-id-random-bytes"),
    pytest.param(lambda sandbox: sandbox.write(BOOT_ID_PATH, b"b" * (1 << 20)), id="boot-id-one-mib"),
    pytest.param(lambda sandbox: sandbox.write(QUEUE_ID_PATH, b"\x00\xff\n\x00"), id="queue-id-binary"),
    pytest.param(lambda sandbox: sandbox.write(BOOT_ID_PATH, b" \t\n"), id="boot-id-blank"),
])
def test_bad_device_files(sandbox, arrange):
    arrange(sandbox)
    assert_ends_cleanly(sandbox.run("fenu"))
