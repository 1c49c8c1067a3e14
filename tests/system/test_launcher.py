"""The launcher seen from outside: the update gate, which ends the launcher when
a higher version is announced and otherwise lets the daemon start whatever the
update server does, and the daemon loop, which restarts `miner` until six runs
have failed.

`miner` is the stub of update_fixtures.install_miner, started through the fake
sudo. Cases that only need to see the daemon start end the launcher at its first
restart line.
"""

import random
import re
from pathlib import Path

import pytest

from tests.harness import update_fixtures as fx
from tests.harness.device_files import nested
from tests.harness.update_fixtures import (AT_FIRST_RESTART, EXECUTED, FIRMWARE, GATE_HEAD,
                                           MINER_CALL, RESTART, Answer, launch, manifest, ok)

BANNER_RULE = "[T] " + "/" * 60
FIRST_PASS = [EXECUTED, RESTART]


def banner(version):
    return [BANNER_RULE, f"[T]                  Update Infomation : {version}", BANNER_RULE,
            "[T] INFO An upgrade is required. Terminating the process."]


def assert_gate_ended_launcher(sandbox, result):
    assert result.status == 0 and not result.stopped, result.describe()
    assert fx.miner_runs(sandbox) == [] and result.calls() == []


def assert_daemon_started_once(sandbox, result):
    # Ended by the test at the first restart line, so nothing crashed before it.
    assert result.stopped, result.describe()
    assert len(fx.miner_runs(sandbox)) == 1
    assert result.calls() == [MINER_CALL]


# --- the update gate -------------------------------------------------------------------

@pytest.mark.parametrize("fv, offered, upgrade, message", [
    pytest.param(FIRMWARE, "1.5.0", True, None, id="higher"),
    pytest.param("1.2", "1.0.0", True, None, id="current-unparsable-counts-as-zero"),
    pytest.param(FIRMWARE, FIRMWARE, False, fx.no_upgrade(FIRMWARE), id="equal"),
    pytest.param("2.0.0", "2.0.0+build5", False, fx.no_upgrade("2.0.0+build5"),
                 id="equal-but-build"),
    pytest.param("2.0.0", "2.0.0-rc.1", False, fx.no_upgrade("2.0.0-rc.1"),
                 id="pre-release-is-lower"),
    # The line shows the announced text as received, not a canonical or zero version.
    pytest.param(FIRMWARE, "v1.5.0", False, fx.no_upgrade("v1.5.0"), id="offered-unparsable"),
    pytest.param("1.2", "v2", False, fx.no_upgrade("v2"), id="both-unparsable"),
    pytest.param(FIRMWARE, None, False, fx.no_upgrade(""), id="offered-absent"),
])
def test_gate_decision(sandbox, fv, offered, upgrade, message):
    result = launch(sandbox, ok(manifest(ver=offered)), fv=fv)
    head = [f"[T] INFO Currnt Firmware version : {fv}", GATE_HEAD[1]]
    if upgrade:
        assert fx.after_report(result) == "\n".join(head + banner(offered) + [""])
        assert_gate_ended_launcher(sandbox, result)
    else:
        assert fx.after_report(result) == "\n".join(head + [message] + FIRST_PASS + [""])
        assert_daemon_started_once(sandbox, result)
    # The board URL alone, without the UPDATE setting, and fetched once.
    assert [r["path"] for r in fx.requests(result)] == ["/fw"]


NOT_JSON = re.compile(r"Error parsing JSON: .+")


@pytest.mark.parametrize("answers, gate", [
    pytest.param([Answer(500, b"oops"), ok(manifest(ver=FIRMWARE))],
                 ["[T] ERR! Error received status code 500", fx.no_upgrade(FIRMWARE)],
                 id="500-then-equal"),
    pytest.param([fx.hang_up(), ok(manifest(ver=FIRMWARE))],
                 ["[T] ERR! Error fetching URL: Empty reply from server", fx.no_upgrade(FIRMWARE)],
                 id="hang-up-then-equal"),
    pytest.param([Answer(200, manifest(ver=FIRMWARE), cut_at=10)],
                 [re.compile(r"\[T\] ERR! Error reading response body:\S.*")],
                 id="body-cut-short"),
    # Straight to standard output, without time stamp.
    pytest.param([ok(b"<html><body>502 Bad Gateway</body></html>")], [NOT_JSON], id="not-json"),
    pytest.param([ok(b"[]")], [NOT_JSON], id="empty-array"),
])
def test_gate_failure_starts_the_daemon(sandbox, answers, gate):
    result = launch(sandbox, *answers)
    fx.assert_lines(fx.after_report(result), GATE_HEAD + gate + FIRST_PASS + [""])
    assert_daemon_started_once(sandbox, result)
    assert len(fx.requests(result)) == len(answers)


def test_unstamped_lines_ignore_the_log_threshold(sandbox):
    # With DEBUG 0 every log line is silenced; the decoding error and the daemon lines remain.
    fx.install(sandbox, debug="0")
    fx.serve(sandbox, ok(b"{"))
    fx.install_miner(sandbox, "exit 0")
    result = sandbox.run("dako", stop_when=AT_FIRST_RESTART)
    assert result.stopped and result.stderr == "", result.describe()
    fx.assert_lines(result.stdout, [NOT_JSON] + FIRST_PASS + [""])


def test_gate_retries_past_non_200_answers(sandbox):
    result = launch(sandbox, Answer(204), Answer(304), ok(manifest(ver="1.5.0")))
    assert fx.after_report(result) == "\n".join(
        GATE_HEAD + [f"[T] ERR! Error received status code {status}" for status in (204, 304)]
        + banner("1.5.0") + [""])
    assert_gate_ended_launcher(sandbox, result)
    times = [r["time"] for r in fx.requests(result)]
    assert len(times) == 3 and all(b - a >= 0.9 for a, b in zip(times, times[1:])), times


def test_server_down_starts_the_daemon_after_eleven_attempts(sandbox):
    result = launch(sandbox, timeout=40)  # nothing listens at the update server's port
    failure = re.compile(r"\[T\] ERR! Error fetching URL: .*port 8080.*")
    fx.assert_lines(fx.after_report(result), GATE_HEAD + [failure] * 11 + FIRST_PASS + [""])
    assert_daemon_started_once(sandbox, result)
    assert result.elapsed >= 11.0


# A body of any bytes ends in one of the two outcomes, and the daemon starts.
@pytest.mark.parametrize("body, gate", [
    pytest.param(b"", NOT_JSON, id="empty"),
    pytest.param(b'{"ver": 1.5}', re.compile(r'Error parsing JSON: .*"ver".*'), id="ver-number"),
    pytest.param(b'{"ver": "1.4.2", "installdir": 7}',
                 re.compile(r'Error parsing JSON: .*"installdir".*'), id="installdir-number"),
    # The launcher's manifest has no date member, so a date of any type is ignored.
    pytest.param(b'{"ver": "1.4.2", "date": 20240301}', fx.no_upgrade("1.4.2"),
                 id="date-number-ignored"),
    pytest.param(b"null", fx.no_upgrade(""), id="null-is-an-empty-manifest"),
    pytest.param(manifest(ver=FIRMWARE) + b"\x00", NOT_JSON, id="trailing-nul"),
    pytest.param(random.Random(9).randbytes(64 << 10), NOT_JSON, id="random-bytes"),
    # Large bodies up to the manifest's bound of 64 KiB; past it a body is refused unread
    # (test_endless_answers.py).
    pytest.param(b"[" * (60 << 10), NOT_JSON, id="sixty-kib-of-open-brackets"),
    pytest.param(b'{"ver": "1.4.2", "deep": ' + nested(500) + b"}", fx.no_upgrade("1.4.2"),
                 id="nested-500-deep-ignored"),
    pytest.param(manifest(ver=FIRMWARE, dako="d" * (60 << 10)), fx.no_upgrade(FIRMWARE),
                 id="sixty-kib-member"),
    pytest.param(manifest(ver="9" * (60 << 10)), fx.no_upgrade("9" * (60 << 10)), id="sixty-kib-ver"),
])
def test_bad_manifest_starts_the_daemon(sandbox, body, gate):
    result = launch(sandbox, ok(body), timeout=60)
    fx.assert_lines(fx.after_report(result), GATE_HEAD + [gate] + FIRST_PASS + [""])
    assert_daemon_started_once(sandbox, result)


# --- the daemon loop -------------------------------------------------------------------

KILL_MINER = "kill -KILL $$"
# dash forks for a command with a redirection and reports the killed child as 128 + 9;
# a shell that runs the command in its own place passes the signal on.
KILLED_MINER = ("exit status 137" if Path("/bin/sh").resolve().name == "dash"
                else "signal: Killed")
# Kills the shell that started sudo; when the shell had run sudo in its own place, the
# stub is that process.
KILL_SHELL = 'case $(cat /proc/$PPID/comm) in sh|dash) kill -KILL $PPID ;; *) kill -KILL $$ ;; esac'
FLOOD = "head -c 8388608 /dev/zero >&2; head -c 1048576 /dev/zero | tr '\\0' x; exit 0"


def test_restarts_until_the_sixth_failed_run(sandbox):
    # Clean runs do not count and the count is never reset; signals, output floods and
    # exit statuses over 127 are failures like any other. The tenth plan line never runs.
    plan = ["exit 0", "exit 3", KILL_MINER, FLOOD, KILL_SHELL, "exit 0", "exit 2", "exit 1",
            "exit 255", "exit 0"]
    result = launch(sandbox, ok(manifest(ver=FIRMWARE)), plan=plan, stop_when=None, timeout=40)
    assert result.status == 0 and not result.stopped, result.describe()

    def failed(error):
        return [EXECUTED, f"!!! VELTO DAEMON TERMINATED : {error}", RESTART]
    assert fx.after_report(result) == "\n".join(
        GATE_HEAD + [fx.no_upgrade(FIRMWARE)]
        + FIRST_PASS + failed("exit status 3") + failed(KILLED_MINER) + FIRST_PASS
        + failed("signal: Killed") + FIRST_PASS + failed("exit status 2")
        + failed("exit status 1") + failed("exit status 255") + [""])
    # A 1-second pause follows each run, the last one included.
    assert result.elapsed >= 9.0

    # Each start empties the log and gives the daemon no input; only its standard output
    # reaches the log.
    runs = fx.miner_runs(sandbox)
    assert runs == [f"run {n} log-size 0 stdin /dev/null" for n in range(1, 10)]
    assert (sandbox.var_log / "mine.log").read_text() == "miner run 9 output\n"
    assert result.calls() == [MINER_CALL] * 9


def test_shell_that_cannot_start_counts_as_failed_run(sandbox, deployment, tmp_path):
    if deployment.emulator:
        # qemu-user runs posix_spawn's vfork as a fork, so an exec failure in the child comes
        # back as exit status 127 instead of an error from posix_spawn.
        pytest.skip("an emulator cannot report a failed exec to posix_spawn")
    not_a_program = tmp_path / "not-a-program"
    not_a_program.write_text("")
    not_a_program.chmod(0o644)
    sandbox.extra_binds.append((not_a_program, "/bin/sh"))
    result = launch(sandbox, ok(manifest(ver=FIRMWARE)),
                    stop_when=f"(?s)({AT_FIRST_RESTART}.*){{2}}")
    error = "exec /bin/sh: Permission denied"
    one_pass = [f"!!! VELTO DAEMON EXECUTE : {error}",
                f"!!! VELTO DAEMON TERMINATED : process not started: {error}", RESTART]
    assert fx.after_report(result).startswith(
        "\n".join(GATE_HEAD + [fx.no_upgrade(FIRMWARE)] + one_pass + one_pass) + "\n")
    assert fx.miner_runs(sandbox) == []
