"""The programs past 2038-01-19 03:14:08 UTC, where a 32-bit time_t ends.

Two kinds of case. With the device's wall clock moved (the emulator's clock shim, so only
under qemu-user): the start-up report, the log time stamps, a forwarded record and a
download's Retry-After date, with the clock running across the crossing and in 2040. With
the real clock: files and archive entries dated 2040, which every build meets already today.

What the device OS gives: our code keeps a 64-bit time_t on every build. On Debian 12 armhf
the system's own libraries keep a 32-bit one, so past the crossing its TLS fails every
certificate check (the record shows NORESPONSE), a Last-Modified is capped at the crossing
and libarchive cannot give a 2040 entry time; on Debian 13 armhf all of it is right.
"""

from __future__ import annotations

import calendar
import email.utils
import io
import os
import re
import tarfile
import time

import pytest

from tests.harness import device_files
from tests.harness import download_link
from tests.harness.device_files import BOOT_ID, SERIAL, changed
from tests.harness.forwarder_fixtures import (LINE_END, MQNET, Journal, digest_ended_by,
                                              journal_server, lines_after_report, message, posts,
                                              redis_commands, redis_server, rpush, seconds)
from tests.harness.sandbox import Action, probe_web_server
from tests.harness.download_runs import (DONE, KEEP, NAME, SLOW, WORKDIR, download_lines,
                                         keep_during_run, keep_now, package, requests, run_download)
from tests.harness.install_runs import CONTENT, SAVE_FILE, offer

CROSSING = 2**31  # 2038-01-19 03:14:08 UTC
BEFORE_CROSSING = CROSSING - 18  # 03:13:50
YEAR_2040 = calendar.timegm((2040, 6, 1, 12, 0, 0))
UTC = {"TZ": "UTC"}
SID_DATE = re.compile(rf"(\d{{8}}){SERIAL}-")
# The longest a run takes under qemu-user, for bounds on the times it prints.
RUN_SPAN = 180


def stamp_seconds(text: str) -> int:
    return calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S"))


def utc(seconds_since_epoch: float, form: str = "%Y-%m-%d %H:%M:%S") -> str:
    return time.strftime(form, time.gmtime(seconds_since_epoch))


def assert_stamps_from(result, start: int) -> list[int]:
    """Every log line's time stamp lies between the clock's start and the end of the run, in
    order; returns them as seconds since the epoch."""
    stamps = [stamp_seconds(m["stamp"]) for m in device_files.LINE_STAMPS.finditer(result.stdout)]
    assert stamps, result.describe()
    assert stamps == sorted(stamps), result.describe()
    assert start <= stamps[0] and stamps[-1] <= start + RUN_SPAN, \
        f"stamps {utc(stamps[0])} .. {utc(stamps[-1])} for a clock started at {utc(start)}"
    return stamps


# --- the wall clock moved (under qemu-user) -----------------------------------------------

CLOCKS = [pytest.param(BEFORE_CROSSING, id="2038-before-crossing"),
          pytest.param(YEAR_2040, id="2040")]


@pytest.fixture
def moved(sandbox, clock_shim):
    """The sandbox, able to move the program's wall clock."""
    sandbox.clock_shim = clock_shim
    return sandbox


@pytest.mark.parametrize("start", CLOCKS)
def test_startup_report_id_and_stamps(moved, start):
    # MQNET is closed: fenu ends with status 0 right after its start-up.
    result = moved.run("fenu", env=UTC, wall_clock=start)
    assert result.status == 0 and result.stderr == "", result.describe()
    assert_stamps_from(result, start)
    startup = device_files.parse_startup(result.stdout)
    assert startup.report_date == utc(start, "%Y%m%d")
    sid = SID_DATE.match(startup.values()["SID"])
    assert sid and sid.group(1) == startup.report_date, startup.values()["SID"]


RECORD = Journal("crossing", message(("utc", "crossing"), ("bootid", BOOT_ID), ("cal_yn", "1")),
                 {"utc": "crossing", "cal_yn": "1"})


@pytest.fixture(scope="module")
def lasting_tls(local_ca, deployment, tmp_path_factory):
    """The journal server's certificate, valid until past 2060."""
    return local_ca.issue(deployment.journal_host, tmp_path_factory.mktemp("tls"), days=9000)


@pytest.mark.parametrize("start, pause", [
    # The record is pushed 20 s after the report, so it is posted after 03:14:08.
    pytest.param(BEFORE_CROSSING, 20, id="posted-across-the-crossing"),
    pytest.param(YEAR_2040, 0, id="posted-in-2040"),
])
def test_record_posted_past_the_crossing(moved, deployment, lasting_tls, start, pause):
    moved.write(device_files.SETTINGS_PATH, device_files.render_ini(changed(
        {"velto": {"SOC": "0"}, "network": {"MQNET": MQNET}})))
    moved.servers += [redis_server(), probe_web_server(deployment.probe_port),
                      journal_server(*lasting_tls)]
    push = redis_commands(rpush(moved.directory / "records", "velto0", [RECORD.message]))
    report_end = re.escape(device_files.REPORT_RULE)
    result = moved.run("fenu", env=UTC, wall_clock=start, stop_when=digest_ended_by("crossing"),
                       during=[Action.command(["sleep", str(pause)], when=report_end, count=2),
                               Action.command(push)])
    assert result.stopped and not result.timed_out and result.stderr == "", result.describe()
    stamps = assert_stamps_from(result, start)

    # The first round's line; a record without an answer is kept and its next round announced.
    line = next((line for line in lines_after_report(result)
                 if line.startswith(RECORD.digest_head())), "")
    assert line, result.describe()
    end = LINE_END.fullmatch(line[len(RECORD.digest_head()):])
    assert end, line
    # The time of day of the post: after the pause, within the run, on the clock's day.
    posted = calendar.timegm(time.strptime(utc(start, "%Y-%m-%d ") + end["time"][:8],
                                           "%Y-%m-%d %H:%M:%S"))
    assert start + pause <= posted <= stamps[-1] + RUN_SPAN, line
    if pause:
        assert posted > CROSSING, line
    if deployment.library_time_bits == 64:
        # Debian 13: TLS checks the certificate against the right date.
        assert end["answer"] == "200 OK", line
        assert [p["body"] for p in posts(result)] == [RECORD.upload_body(compact=True)]
        assert seconds(end["elapsed"]) < 30, line
    else:
        # Debian 12: the system's TLS sees a date before 1970 and refuses the certificate;
        # the forwarder reports it as for any server that does not answer, and keeps it.
        assert end["answer"] == "NORESPONSE", line
        assert posts(result) == []
        assert 0.3 <= seconds(end["elapsed"]) < 30, line


BODY = package(300_000)
PART = 100_000


def test_download_waits_out_a_retry_after_date_on_the_device_clock(moved):
    # The server asks for a pause until 40 s after the device's clock started: what is left of
    # them when the answer comes, not the longest pause a clock read through 32 bits makes of it.
    until = email.utils.formatdate(YEAR_2040 + 40, usegmt=True)
    result = run_download(moved, BODY, env=UTC, wall_clock=YEAR_2040, timeout=90,
                          busy={"count": 1, "status": 503, "retry_after": until})
    assert download_lines(result)[-1] == DONE, result.describe()
    (error, _, pause), = download_link.interruptions(result)
    assert error.endswith(": 503 Service Unavailable"), error
    assert 20 <= download_link.seconds(pause) <= 40, result.describe()
    answers = [r for r in download_link.package_answers(result) if r["method"] == "GET"]
    assert [r["status"] for r in answers] == [503, 200], answers
    assert answers[1]["time"] - answers[0]["time"] >= download_link.seconds(pause) - 1, answers


# --- files dated 2040 (the real clock) -----------------------------------------------------


@pytest.mark.parametrize("dated", [
    pytest.param("partial-file", id="partial-file-dated-2040-resumed"),
    pytest.param("directory", id="download-directory-dated-2040"),
])
def test_download_meets_a_2040_file(sandbox, dated):
    path = sandbox.host_path(f"{WORKDIR}/{NAME}")
    if dated == "partial-file":
        keep_now(sandbox, sandbox.write(f"{WORKDIR}/{NAME}", BODY[:PART]))
        os.utime(path, (YEAR_2040, YEAR_2040))
    else:
        path.parent.mkdir(parents=True)
    os.utime(path.parent, (YEAR_2040, YEAR_2040))
    result = run_download(sandbox, BODY)
    assert download_lines(result)[-1] == DONE, result.describe()
    if dated == "partial-file":
        # Its size was read: only the rest is fetched, and lands after the part.
        assert requests(result) == [("HEAD", None), ("GET", f"bytes={PART}-")]
        assert sandbox.host_path(KEEP).read_bytes() == BODY
    else:
        assert requests(result) == [("GET", None)]


def test_last_modified_in_2040(sandbox, deployment):
    result = run_download(sandbox, BODY, modified=YEAR_2040, rate=SLOW, during=keep_during_run())
    assert download_lines(result)[-1] == DONE, result.describe()
    kept = sandbox.host_path(KEEP).stat().st_mtime
    if deployment.library_time_bits == 64:
        assert kept == YEAR_2040
    else:
        # Debian 12's libcurl caps a date past the crossing at the crossing.
        assert CROSSING - 1 <= kept <= YEAR_2040


def test_tar_entry_dated_2040(sandbox, deployment):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        directory = tarfile.TarInfo("app")
        directory.type, directory.mode = tarfile.DIRTYPE, 0o755
        tar.addfile(directory)
        for name, data in CONTENT.items():
            entry = tarfile.TarInfo(name)
            entry.size, entry.mode, entry.mtime = len(data), 0o644, YEAR_2040
            tar.addfile(entry, io.BytesIO(data))
    before = time.time()
    offer(sandbox, buffer.getvalue())
    for name, data in CONTENT.items():
        extracted = sandbox.host_path(f"{WORKDIR}/extract/{name}")
        assert extracted.read_bytes() == data
        if deployment.library_time_bits == 64:
            assert extracted.stat().st_mtime == YEAR_2040, name
        else:
            # Debian 12's libarchive wraps the time to 1904; unknown, it stays the extraction's.
            assert before - 1 <= extracted.stat().st_mtime <= time.time() + 1, name
    assert not sandbox.host_path(SAVE_FILE).exists()
