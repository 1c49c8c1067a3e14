"""The updater's check, seen from outside: manifest fetch with its attempts,
the echo of the manifest, the marker of a waiting update, the version decision
and the closing read-only switch.

Most cases run on a sun8i board, whose closing switch does nothing; the cases
about the switch run on a Broadcom board, where each switch pauses 2 seconds.
"""

import json
import random
import re

import pytest

from tests.harness import update_fixtures as fx
from tests.harness.device_files import nested
from tests.harness.update_fixtures import (BCM, BOARD_URLS, FIRMWARE, INSTALL_DIR, SUN8I, Answer,
                                           manifest, ok, updater_head)

MARKER = f"{INSTALL_DIR}/touch.json"
NO_MARKER = f"[T] INFO open {MARKER}: No such file or directory"
# What the fake sudo and mount record for the closing switch, in order.
REMOUNT_RO = [["sudo", "mount", "-o", "remount,ro", "/"], ["mount", "-o", "remount,ro", "/"],
              ["sudo", "mount", "-o", "remount,ro", "/boot"],
              ["mount", "-o", "remount,ro", "/boot"]]
UPGRADE = None  # no decision message: the installation run takes over


def echo(body: bytes) -> str:
    return "\n" + body.decode() + "\n"


def higher_current(current, offered):
    return ("[T] WARN The current version is higher than the suggested update version."
            f"({current}->{offered})")


def run_check(sandbox, *answers, fv=FIRMWARE, board=SUN8I, timeout=None):
    fx.install(sandbox, fv=fv, hardware=board)
    fx.serve(sandbox, *answers)
    result = sandbox.run("veltoup", timeout=timeout)
    assert result.status == 0 and result.stderr == "", result.describe()
    return result


# --- version decision ---------------------------------------------------------------

@pytest.mark.parametrize("fv, offered, message", [
    pytest.param("1.4.2", "1.4.3", UPGRADE, id="higher"),
    pytest.param("1.4.2", "1.4.2", fx.no_upgrade("1.4.2"), id="equal"),
    pytest.param("1.4.2+b1", "1.4.2+build.7", fx.no_upgrade("1.4.2+build.7"), id="equal-but-build"),
    pytest.param("1.4.2", "1.4.1", higher_current("1.4.2", "1.4.1"), id="lower"),
    pytest.param("1.4.2", "1.4.2-rc.1", higher_current("1.4.2", "1.4.2-rc.1"),
                 id="pre-release-of-current"),
    pytest.param("1.4.2", "1.4.3-rc.1", UPGRADE, id="pre-release-of-next"),
    pytest.param("v1.4.2", "0.0.1", UPGRADE, id="current-with-v-counts-as-zero"),
    pytest.param("1.4.2", "1.5", higher_current("1.4.2", "0.0.0"), id="offered-missing-part"),
    pytest.param("1.4.2", None, higher_current("1.4.2", "0.0.0"), id="offered-absent"),
    pytest.param("1.2", "v2", fx.no_upgrade("0.0.0"), id="both-unparsable"),
])
def test_version_decision(sandbox, fv, offered, message):
    body = manifest(ver=offered)
    result = run_check(sandbox, ok(body), fv=fv)

    expected = updater_head(fv=fv) + [echo(body), NO_MARKER]
    text = fx.after_report(result)
    if message is UPGRADE:
        # What follows belongs to the installation run; the check itself says nothing more.
        assert text.startswith("\n".join(expected) + "\n"), text
        assert "No upgrade required" not in text and "WARN The current version" not in text
    else:
        assert text == "\n".join(expected + [message, ""])
    assert result.calls() == []  # the sun8i board has no read-only switch


INSTALL_MEMBER = f'"installdir": "{INSTALL_DIR}"'


@pytest.mark.parametrize("body, message", [
    pytest.param(manifest(ver=None, VER="1.4.2"), fx.no_upgrade("1.4.2"), id="key-in-capitals"),
    pytest.param(f'{{"VER": "9.0.0", {INSTALL_MEMBER}, "ver": "1.4.2"}}'.encode(),
                 fx.no_upgrade("1.4.2"), id="capitals-then-exact-key"),
    pytest.param(manifest(ver="1.4.2", extra=[1, {"a": None}], notes=7), fx.no_upgrade("1.4.2"),
                 id="unknown-members-of-any-type-ignored"),
    pytest.param(f'{{"ver": "1.4.2", {INSTALL_MEMBER}, "url": null}}'.encode(), fx.no_upgrade("1.4.2"),
                 id="null-member-is-absent"),
])
def test_manifest_member_matching(sandbox, body, message):
    result = run_check(sandbox, ok(body))
    assert fx.after_report(result) == "\n".join(updater_head() + [echo(body), NO_MARKER, message, ""])


# --- the waiting marker --------------------------------------------------------------

def marker(update=None, **members) -> bytes:
    document = {"data": "2024-03-01", "ver": "1.5.0", **members}
    if update is not None:
        document["update"] = update
    return json.dumps(document).encode()


NOT_YES = "[T] INFO Update field is not 'yes'."
# The manifest offers a lower version, so a run that gets past the marker shows the WARN line.
DECISION = higher_current(FIRMWARE, "1.4.1")


@pytest.mark.parametrize("installdir, content, lines", [
    pytest.param(INSTALL_DIR, marker("yes"),
                 [f"[T] INFO Already update file download : {MARKER}"], id="yes"),
    pytest.param("/fsapp//update/./sub/../", marker("yes"),
                 [f"[T] INFO Already update file download : {MARKER}"], id="yes-path-cleaned"),
    pytest.param(INSTALL_DIR, marker("yes", data="d" * (1 << 20)),
                 [f"[T] INFO Already update file download : {MARKER}"], id="yes-one-mib"),
    pytest.param(INSTALL_DIR, marker("YES"), [NOT_YES, DECISION], id="YES"),
    pytest.param(INSTALL_DIR, marker("no"), [NOT_YES, DECISION], id="no"),
    pytest.param(INSTALL_DIR, marker(), [NOT_YES, DECISION], id="update-absent"),
    pytest.param(INSTALL_DIR, None, [NO_MARKER, DECISION], id="missing"),
    pytest.param("", None, ["[T] INFO open touch.json: No such file or directory", DECISION],
                 id="empty-installdir-is-relative"),
    pytest.param(INSTALL_DIR, b'{"update": true}',
                 [re.compile(r'\[T\] ERR! Error JSON parsing : .*"update".*'), DECISION],
                 id="update-not-a-string"),
    pytest.param(INSTALL_DIR, random.Random(3).randbytes(64 << 10),
                 [re.compile(r"\[T\] ERR! Error JSON parsing : .+"), DECISION], id="random-bytes"),
    pytest.param(INSTALL_DIR, "directory",
                 [f"[T] ERR! Error reading JSON file : read {MARKER}: Is a directory", DECISION],
                 id="marker-is-a-directory"),
])
def test_marker(sandbox, installdir, content, lines):
    if content == "directory":
        (sandbox.fsapp / "update" / "touch.json").mkdir(parents=True)
    elif content is not None:
        sandbox.write(MARKER, content)
    body = manifest(ver="1.4.1", installdir=installdir)
    result = run_check(sandbox, ok(body))
    fx.assert_lines(fx.after_report(result), updater_head() + [echo(body), *lines, ""])


# --- fetching the manifest -------------------------------------------------------------

EQUAL = manifest(ver=FIRMWARE)


@pytest.mark.parametrize("answers, failures", [
    pytest.param([Answer(500, b"server error"), Answer(500), ok(EQUAL)],
                 ["ERR! Error received status code 500"] * 2, id="two-500-then-200"),
    pytest.param([Answer(204), ok(EQUAL)], ["ERR! Error received status code 204"],
                 id="204-is-a-failure"),
    pytest.param([fx.hang_up(), ok(EQUAL)], ["ERR! Error fetching URL : Empty reply from server"],
                 id="hang-up-then-200"),
    pytest.param([Answer(302, location="/elsewhere/manifest.json"), ok(EQUAL)], [],
                 id="redirect-followed-in-one-attempt"),
])
def test_attempts_until_status_200(sandbox, answers, failures):
    result = run_check(sandbox, *answers)
    assert fx.after_report(result) == "\n".join(
        updater_head() + [f"[T] {line}" for line in failures]
        + [echo(EQUAL), NO_MARKER, fx.no_upgrade(FIRMWARE), ""])

    requests = fx.requests(result)
    assert len(requests) == len(answers)
    assert requests[0]["path"] == "/fw" + fx.MANIFEST_PATH  # board URL, then UPDATE as it stands
    assert requests[0]["host"] == BOARD_URLS[SUN8I].split("/")[2]
    # Each failed attempt is followed by a 1-second pause.
    gaps = [b["time"] - a["time"] for a, b in zip(requests, requests[1:])]
    if failures:
        assert all(gap >= 0.9 for gap in gaps), gaps


def test_gives_up_after_eleven_attempts(sandbox):
    # On a Broadcom board, to show that giving up skips the closing switch.
    result = run_check(sandbox, Answer(404, b"not here"), board=BCM, timeout=40)
    assert fx.after_report(result) == "\n".join(
        updater_head(board=BCM) + ["[T] ERR! Error received status code 404"] * 11
        + ["[T] ERR! URL retry error over count : 11", ""])
    assert len(fx.requests(result)) == 11
    # Eleven pauses, the last one before the give-up line.
    assert result.elapsed >= 11.0
    assert result.calls() == []


def test_manifest_echo_is_the_body_as_received(sandbox):
    # Blanks, tabs and line ends of the body pass unchanged, and no time stamp goes before it.
    body = b'{\n  "ver": "1.4.2",\t"installdir": "' + INSTALL_DIR.encode() + b'" }  \n\n'
    result = run_check(sandbox, ok(body))
    assert f"] INFO {BOARD_URLS[SUN8I]}\n".encode() + b"\n" + body + b"\n\n[" in result.stdout_bytes
    assert fx.after_report(result) == "\n".join(updater_head() + [echo(body), NO_MARKER,
                                                        fx.no_upgrade(FIRMWARE), ""])


def test_echo_ignores_the_log_threshold(sandbox):
    # With DEBUG 0 every log line is silenced; the echo is all that remains.
    fx.install(sandbox, hardware=SUN8I, debug="0")
    fx.serve(sandbox, ok(EQUAL))
    result = sandbox.run("veltoup")
    assert result.status == 0 and result.stderr == "", result.describe()
    assert result.stdout_bytes == b"\n" + EQUAL + b"\n\n"


# --- closing read-only switch ----------------------------------------------------------------

def with_marker(sandbox):
    sandbox.write(MARKER, marker("yes"))


@pytest.mark.parametrize("board, answers, arrange, ending", [
    pytest.param(BCM, [ok(manifest(ver=FIRMWARE))], None, fx.no_upgrade(FIRMWARE), id="equal"),
    pytest.param(BCM, [ok(manifest(ver="1.9.0"))], with_marker,
                 f"[T] INFO Already update file download : {MARKER}", id="marker-yes"),
    pytest.param(BCM, [ok(b'{"ver": 1.5}')], None,
                 re.compile(r'\[T\] Error parsing JSON: .*"ver".*'), id="json-error"),
    pytest.param(BCM, [Answer(200, manifest(), cut_at=10)], None,
                 re.compile(r"\[T\] ERR! Error reading response body : .+"),
                 id="body-cut-short"),
    pytest.param(SUN8I, [ok(manifest(ver=FIRMWARE))], None, fx.no_upgrade(FIRMWARE),
                 id="sun8i-has-none"),
])
def test_closing_read_only_switch(sandbox, board, answers, arrange, ending):
    if arrange:
        arrange(sandbox)
    result = run_check(sandbox, *answers, board=board)
    last = fx.after_report(result).split("\n")[-2]
    fx.assert_lines(last, [ending])
    assert result.calls() == (REMOUNT_RO if board == BCM else [])


@pytest.mark.parametrize("failing, expected_calls, line", [
    pytest.param("/", REMOUNT_RO[:2],
                 "[T] ERR! 'sudo mount -o remount,ro /' error : exit status 32"
                 "(mount: /: mount point is busy.\n)", id="root"),
    pytest.param("/boot", REMOUNT_RO,
                 "[T] ERR! 'sudo mount -o remount,ro /boot' error : exit status 32"
                 "(mount: /boot: mount point is busy.\n)", id="boot"),
])
def test_failed_remount(sandbox, failing, expected_calls, line):
    # A failure on "/" leaves "/boot" alone; the command output goes into the line as captured.
    sandbox.mount_results[failing] = (32, f"mount: {failing}: mount point is busy.")
    result = run_check(sandbox, ok(manifest(ver=FIRMWARE)), board=BCM)
    assert fx.after_report(result).endswith(f"{fx.no_upgrade(FIRMWARE)}\n{line}\n")
    assert result.calls() == expected_calls


# --- bad manifests ---------------------------------------------------------------------

JSON_ERROR = re.compile(r"\[T\] Error parsing JSON: .+")


BAD_MANIFESTS = [
    pytest.param(b"", [JSON_ERROR], id="empty"),
    pytest.param(b"[]", [JSON_ERROR], id="empty-array"),
    pytest.param(b"<html><body>502 Bad Gateway</body></html>", [JSON_ERROR], id="html"),
    pytest.param(b'{"ver": 1.5}', [re.compile(r'\[T\] Error parsing JSON: .*"ver".*')],
                 id="ver-number"),
    pytest.param(b'{"ver": "1.4.2", "date": 20240301}',
                 [re.compile(r'\[T\] Error parsing JSON: .*"date".*')], id="date-number"),
    pytest.param(manifest(ver=FIRMWARE) + b"\x00", [JSON_ERROR], id="trailing-nul"),
    pytest.param(random.Random(9).randbytes(64 << 10), [JSON_ERROR], id="random-bytes"),
    # Large bodies up to the manifest's bound of 64 KiB; past it a body is refused unread
    # (test_endless_answers.py).
    pytest.param(b"[" * (60 << 10), [JSON_ERROR], id="sixty-kib-of-open-brackets"),
    pytest.param(b"null", ["[T] INFO open touch.json: No such file or directory",
                           higher_current(FIRMWARE, "0.0.0")], id="null-is-an-empty-manifest"),
    pytest.param(f'{{"ver": "1.4.2", {INSTALL_MEMBER}, "deep": '.encode() + nested(500) + b"}",
                 [NO_MARKER, fx.no_upgrade(FIRMWARE)], id="nested-500-deep-ignored"),
    pytest.param(manifest(ver=FIRMWARE, dako="d" * (60 << 10)), [NO_MARKER, fx.no_upgrade(FIRMWARE)],
                 id="sixty-kib-member"),
    pytest.param(manifest(ver="9" * (60 << 10)), [NO_MARKER, higher_current(FIRMWARE, "0.0.0")],
                 id="sixty-kib-ver"),
    pytest.param(b'{"ver": "1.4.2\xff\xfe", ' + INSTALL_MEMBER.encode() + b"}",
                 [NO_MARKER, higher_current(FIRMWARE, "0.0.0")], id="invalid-utf8-in-ver"),
]


@pytest.mark.parametrize("body, ending", BAD_MANIFESTS)
def test_bad_manifest(sandbox, body, ending):
    result = run_check(sandbox, ok(body), timeout=60)
    assert not result.timed_out, result.describe()
    # The body is echoed byte for byte, whatever it holds.
    assert f"] INFO {BOARD_URLS[SUN8I]}\n\n".encode() + body + b"\n\n[" in result.stdout_bytes
    # The decoder's message may quote bytes of the body.
    tail = result.stdout_bytes.rsplit(body + b"\n\n", 1)[1].decode(errors="replace")
    fx.assert_lines(fx.STAMP.sub("[T] ", tail), ending + [""])


# --- proxies from the environment ------------------------------------------------------

UNRESOLVABLE_BOARD_HOST = BOARD_URLS[SUN8I].split("/")[2].split(":")[0]
PROXY = f"http://127.0.0.1:{fx.UPDATE_PORT}"
CLOSED_PROXY = "http://127.0.0.1:1"


@pytest.mark.parametrize("env, resolvable, proxied", [
    pytest.param({"http_proxy": PROXY}, False, True, id="http_proxy"),
    pytest.param({"HTTP_PROXY": PROXY}, False, True, id="HTTP_PROXY"),
    pytest.param({"HTTP_PROXY": CLOSED_PROXY, "http_proxy": CLOSED_PROXY,
                  "NO_PROXY": UNRESOLVABLE_BOARD_HOST}, True, False, id="NO_PROXY"),
])
def test_proxy_from_environment(sandbox, env, resolvable, proxied):
    # The update server answers as the proxy too: a proxied request names the whole URL.
    fx.install(sandbox, hardware=SUN8I)
    if not resolvable:
        del sandbox.hosts[UNRESOLVABLE_BOARD_HOST]
    fx.serve(sandbox, ok(EQUAL))
    result = sandbox.run("veltoup", env=env)
    assert result.status == 0, result.describe()
    assert fx.after_report(result).endswith(fx.no_upgrade(FIRMWARE) + "\n"), result.describe()
    url = BOARD_URLS[SUN8I] + fx.MANIFEST_PATH
    # With a proxy, the connectivity probe's request may come this way as well.
    paths = [r["path"] for r in fx.requests(result) if r["path"].endswith(fx.MANIFEST_PATH)]
    assert paths == [url if proxied else url.split(f":{fx.UPDATE_PORT}")[1]]
