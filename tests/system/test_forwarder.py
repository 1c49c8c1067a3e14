"""The journal forwarders `fenu` and `wisk` end to end: a real redis-server and
the HTTPS journal server run beside them in the sandbox, records are pushed
byte for byte, and each case checks the console lines after the settings
report and what the journal server received.

A forwarder never ends by itself; each run is stopped once the digest line of
its last record is complete (or at its time limit, which fails the case).
"""

from __future__ import annotations

import json
import random
import re
import time
from dataclasses import dataclass

import pytest

from tests.harness import device_files
from tests.harness.device_files import BOOT_ID, BOOT_ID_PATH, QUEUE_ID_PATH, nested
from tests.harness.forwarder_fixtures import (MQNET, POP_FAILED, QUEUE_OF, SERVER_LINE, TWO_RECORDS,
                                              ZUL_KEYS, Forwarder, Journal, RawJson,
                                              assert_delivered, assert_posts, digest_ended_by,
                                              fake_redis_server, lines_after_report, message, posts,
                                              queue_line, redis_commands, seconds, stopped_cleanly)
from tests.harness.sandbox import Action

FAILED_PAUSE = 0.1  # between two failed pops, and after each failed upload attempt
UNMARSHAL_ERROR = {"fenu": "ERR!  UNMARSHAL   ERROR : ", "wisk": "ERR! UNMARSHAL   ERROR : "}


# --- the queue -------------------------------------------------------------------

CANDIDATE_QUEUES = ("velto0", "velto1", "velto7", "velto00", "velto")


def from_queue(queue: str) -> Journal:
    return Journal(queue, message(("utc", f"from-{queue}"), ("bootid", BOOT_ID), ("cal_yn", "1")),
                   {"utc": f"from-{queue}", "cal_yn": "1"})


@pytest.mark.parametrize("turn, queue_id, queues", [
    pytest.param("0", "1", {"fenu": "velto0", "wisk": "velto1"}, id="turn-0-fixed-pair"),
    pytest.param("1", "0", {"fenu": "velto0", "wisk": "velto1"}, id="queue-0"),
    pytest.param("1", "1", {"fenu": "velto1", "wisk": "velto0"}, id="queue-1"),
    pytest.param("00", "1", {"fenu": "velto1", "wisk": "velto0"}, id="turn-00-is-not-0"),
    pytest.param("1", "7", {"fenu": "velto7", "wisk": "velto1"}, id="queue-7"),
    pytest.param("1", "00", {"fenu": "velto00", "wisk": "velto1"}, id="queue-00-is-not-0"),
    pytest.param("", "", {"fenu": "velto", "wisk": "velto1"}, id="turn-and-queue-empty"),
])
def test_queue_rule_picks_the_list_drained(forwarder, turn, queue_id, queues):
    forwarder.set_up(connected=False, settings={"env": {"TURN": turn},
                                                "network": {"MQTTHTTP": "0"}})
    forwarder.sandbox.write(QUEUE_ID_PATH, f"{queue_id}\n")
    setup = redis_commands(*(forwarder.rpush(queue, [from_queue(queue)])
                             for queue in CANDIDATE_QUEUES))
    lengths = redis_commands(*(["LLEN", queue] for queue in CANDIDATE_QUEUES))
    results = forwarder.sandbox.run_each(queues, setup=[setup], after=[lengths],
                                         stop_when=r"\]from-velto[^\n]*\n")

    for program, queue in queues.items():
        result = results[program]
        assert stopped_cleanly(result) == [SERVER_LINE, queue_line(queue, queue_id),
                                           from_queue(queue).digest_head()], result.describe()
        left = dict(zip(CANDIDATE_QUEUES, map(int, result.after[0]["stdout"].split())))
        assert left == {q: 0 if q == queue else 1 for q in CANDIDATE_QUEUES}, program


# --- digest lines and upload bodies ---------------------------------------------

def padded_to(size: int, *members: tuple[str, object]) -> bytes:
    """A record of exactly `size` bytes: the members and an unknown one that fills it up."""
    text = message(*members, ("padding", ""))
    return message(*members, ("padding", "p" * (size - len(text))))


EXAMPLE_MEMBERS = (("cal_yn", "1"), ("utc", "T"), ("Seq", 42), ("veltoCount", "3"),
                   ("veltoCheck", "C"), ("latitude", "LA"), ("longitude", "LO"),
                   ("posstatus", "P"), ("distance", "1500"), ("speed", "60"),
                   ("veltodata", "12"), ("veltocalc", "K"), ("bootid", BOOT_ID))
EXAMPLE = Journal("example", padded_to(845, *EXAMPLE_MEMBERS),
                  {k: v for k, v in EXAMPLE_MEMBERS if k != "bootid"})
EXAMPLE_HEAD = "[1]T, 000042,   3, C, LA, LO, P,        1500m,          60km,   12, K, 845"

ALL_MEMBERS = {key: f"{key}-{number}" for number, key in enumerate(ZUL_KEYS)}
ALL_MEMBERS.update(Seq=4711, bootid=BOOT_ID, cal_yn="0")
EVERY_MEMBER = Journal("every-member", message(*ALL_MEMBERS.items()),
                       {k: v for k, v in ALL_MEMBERS.items() if k != "bootid"})

# Text that JSON, HTML or a JavaScript parser would take for something else, text beyond
# ASCII, and bytes that aren't UTF-8 at all (each such byte becomes one U+FFFD).
CONTROL = "".join(map(chr, range(0x20))) + "\x7f"
ESCAPING = Journal("escaping", message(
    ("utc", "escaping"), ("bootid", BOOT_ID), ("cal_yn", "1"),
    ("mcid", 'say "hi" \\ C:\\dir\\ \\u0041 /'),
    ("mcsid", CONTROL),
    ("mctype", "<script>a && b</script>"),
    ("uuid", "line\u2028paragraph\u2029end"),
    ("fv", "Grüße, 東京 😀 \ufeff"),
    ("jtype", RawJson(b'"\\u00e9\\ud83d\\ude00\\u003c\\/\\""')),
    ("date", b"a\xffb\xc3(c\xe2\x82d\xed\xa0\x80e\xc0\xafz\xf4\x90\x80\x80"),
    ("sid", RawJson(b'"x\\ud800y\\udc00z"')),
    ("veltoCount", "é"), ("veltodata", b"\xfe"), ("latitude", "<&>"), ("checksum", "\x00"),
), {
    "utc": "escaping", "cal_yn": "1",
    "mcid": 'say "hi" \\ C:\\dir\\ \\u0041 /',
    "mcsid": CONTROL,
    "mctype": "<script>a && b</script>",
    "uuid": "line\u2028paragraph\u2029end",
    "fv": "Grüße, 東京 😀 \ufeff",
    "jtype": 'é😀</"',
    "date": "a\ufffdb\ufffd(c\ufffd\ufffdd\ufffd\ufffd\ufffde\ufffd\ufffdz" + "\ufffd" * 4,
    "sid": "x\ufffdy\ufffdz",
    "veltoCount": "é", "veltodata": "\ufffd", "latitude": "<&>", "checksum": "\x00",
})
LETTER_CASE = Journal("letter-case", message(
    ("UTC", "letter-case"), ("BootId", BOOT_ID), ("CAL_YN", "2"), ("MCID", "upper"), ("SEQ", 77),
    ("co2", "410"), ("TOTALDISTANCE", "9.5"), ("VeltoCheck", "ok"), ("Checksum", "ab"),
    ("model", "not uploaded"), ("unknown", "ignored"), ("nested", RawJson(b'{"mcid":"no"}')),
), {"utc": "letter-case", "cal_yn": "2", "mcid": "upper", "Seq": 77, "CO2": "410",
    "totalDistance": "9.5", "veltoCheck": "ok", "checksum": "ab"})
# The device has a boot id, so a record without one is marked.
NULL = Journal("null", b"null", {"cal_yn": "9"})
NULL_HEAD = "[9], 000000,    , , , , ,            m,            km,     , , 004"
WIDE = Journal("wide", message(
    ("utc", "wide"), ("bootid", BOOT_ID), ("cal_yn", "1"), ("Seq", 18446744073709551615),
    ("distance", "123456789012345"), ("speed", "12345678901"), ("veltoCount", "12345"),
    ("veltodata", "12345"), ("altitude", None), ("satellites", 12),
), {"utc": "wide", "cal_yn": "1", "Seq": 18446744073709551615, "distance": "123456789012345",
    "speed": "12345678901", "veltoCount": "12345", "veltodata": "12345"})
UPLOADED = [EXAMPLE, EVERY_MEMBER, ESCAPING, LETTER_CASE, NULL, WIDE]


def time_of_day_near_now(stamp: str) -> bool:
    hours, minutes, rest = stamp.split(":")
    printed = int(hours) * 3600 + int(minutes) * 60 + float(rest)
    now = time.localtime()
    here = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec
    return min((here - printed) % 86400, (printed - here) % 86400) < 120


@pytest.mark.parametrize("test_setting, program, compact", [
    pytest.param("0", "fenu", True, id="test-0-compact"),
    pytest.param("1", "wisk", False, id="test-1-indented"),
    pytest.param(None, "fenu", False, id="test-missing-indented"),
])
def test_digest_lines_and_bodies_in_list_order(forwarder, deployment, test_setting, program,
                                               compact):
    forwarder.set_up(journal={}, settings={"velto": {"TEST": test_setting}})
    result = forwarder.sandbox.run(program, setup=[forwarder.push(QUEUE_OF[program], UPLOADED)],
                                   stop_when=digest_ended_by("wide"))

    lines = stopped_cleanly(result)
    assert lines[:2] == [SERVER_LINE, queue_line(QUEUE_OF[program])], result.describe()
    assert len(lines) == 2 + len(UPLOADED), result.describe()
    # The oracle agrees with two lines worked out by hand.
    assert EXAMPLE.digest_head() == EXAMPLE_HEAD and NULL.digest_head() == NULL_HEAD
    ends = [assert_delivered(line, journal, "200 OK") for line, journal in zip(lines[2:], UPLOADED)]
    assert time_of_day_near_now(ends[-1]["time"]), ends[-1]["time"]

    received = assert_posts(result, deployment, [j.upload_body(compact) for j in UPLOADED])
    # One handle for the life of the process: every record goes over the same connection.
    assert {r["connection"] for r in received} == {received[0]["connection"]}


ABSENT = object()
RECORD_BOOT_IDS = {"same": BOOT_ID, "other": "0" * len(BOOT_ID), "absent": ABSENT, "null": None,
                   "empty": "", "longer": BOOT_ID + " ", "upper-case": BOOT_ID.upper()}


@pytest.mark.parametrize("device_boot_id, expected", [
    pytest.param(BOOT_ID, {"same": "1", "other": "9", "absent": "9", "null": "9", "empty": "9",
                           "longer": "9", "upper-case": "9"}, id="device-with-boot-id"),
    pytest.param("", {"same": "9", "other": "9", "absent": "1", "null": "1", "empty": "1",
                      "longer": "9", "upper-case": "9"}, id="device-without-boot-id"),
])
def test_boot_mark(forwarder, deployment, device_boot_id, expected):
    forwarder.set_up(journal={})
    forwarder.sandbox.write(BOOT_ID_PATH, f"{device_boot_id}\n")
    journals = []
    for name, boot_id in RECORD_BOOT_IDS.items():
        members = [("utc", name), ("cal_yn", "1")]
        if boot_id is not ABSENT:
            members.append(("bootid", boot_id))
        journals.append(Journal(name, message(*members), {"utc": name, "cal_yn": expected[name]}))
    result = forwarder.sandbox.run("fenu", setup=[forwarder.push("velto0", journals)],
                                   stop_when=digest_ended_by(journals[-1].name))

    lines = stopped_cleanly(result)
    assert len(lines) == 2 + len(journals), result.describe()
    for line, journal in zip(lines[2:], journals):
        assert_delivered(line, journal, "200 OK")
    assert_posts(result, deployment, [j.upload_body(compact=True) for j in journals])


# --- the upload's answers ----------------------------------------------------------


# A server that does not answer keeps the record (test_forwarder_delivery.py).
@pytest.mark.parametrize("journal, answer", [
    pytest.param(dict(status=500), "500 Internal Server Error", id="500-counts-as-delivered"),
    pytest.param(dict(status=404, reason="No Such Journal Here"), "404 No Such Journal Here",
                 id="status-text-as-the-server-sent-it"),
])
def test_upload_answers(forwarder, deployment, journal, answer):
    forwarder.set_up(journal=journal)
    result = forwarder.sandbox.run("fenu", setup=[forwarder.push("velto0", TWO_RECORDS)],
                                   stop_when=digest_ended_by("second"))

    lines = stopped_cleanly(result)
    assert len(lines) == 2 + len(TWO_RECORDS), result.describe()
    for line, record in zip(lines[2:], TWO_RECORDS):
        assert_delivered(line, record, answer)
    # Each record is posted once: an answer of any status counts as delivered.
    assert_posts(result, deployment, [r.upload_body(compact=True) for r in TWO_RECORDS])


# With uploads on, a start without connectivity still delivers (test_forwarder_delivery.py).
@pytest.mark.parametrize("connected, settings, answer", [
    pytest.param(False, {"network": {"MQTTHTTP": "0"}}, None, id="no-connectivity-uploads-off"),
    pytest.param(True, {"network": {"MQTTHTTP": "0"}}, "NOSEND", id="uploads-off"),
    pytest.param(True, {"network": {"MQTTHTTP": "01"}}, "NOSEND", id="uploads-01-is-not-1"),
])
def test_no_upload(forwarder, connected, settings, answer):
    forwarder.set_up(connected=connected, journal={}, settings=settings)
    result = forwarder.sandbox.run("fenu", setup=[forwarder.push("velto0", TWO_RECORDS)],
                                   stop_when=digest_ended_by("second"))

    flag = device_files.parse_startup(result.stdout).values()["CONNECT FLAG"]
    assert flag == ("1" if connected else "0"), result.describe()
    lines = stopped_cleanly(result)
    assert len(lines) == 2 + len(TWO_RECORDS), result.describe()
    for line, record in zip(lines[2:], TWO_RECORDS):
        if answer is None:
            assert line == record.digest_head()
        else:
            # Nothing is sent, so next to no time passes.
            assert seconds(assert_delivered(line, record, answer)["elapsed"]) < 0.1, line
    assert posts(result) == []


# --- decode errors and bad input ---------------------------------------------------

NOT_DECODABLE = [
    # not one well-formed JSON text
    b"not json", b"", b"   ", b'{"utc":"x"', b'{"utc":"x"} {}', b'{"utc":"x"}\x00',
    b'{"utc":"tab\there"}', b"\xef\xbb\xbf{}", b"\xff\xfe{\x00}\x00",
    # a top level other than an object or null
    b"[1,2]", b'"text"', b"42", b"true",
    # a Seq that is not a whole number within 64 unsigned bits
    b'{"Seq":"12"}', b'{"seq":"12"}', b'{"Seq":1.5}', b'{"Seq":-1}',
    b'{"Seq":18446744073709551616}',
    # a string member of another type
    b'{"utc":5}', b'{"UTC":true}', b'{"utc":["x"]}', b'{"utc":{"a":"b"}}',
]
SENTINEL = Journal("sentinel", message(("utc", "sentinel"), ("bootid", BOOT_ID), ("cal_yn", "1")),
                   {"utc": "sentinel", "cal_yn": "1"})


def test_decode_errors_of_each_build(forwarder, deployment):
    forwarder.set_up(journal={})
    setup = redis_commands(*(forwarder.rpush(queue, NOT_DECODABLE + [SENTINEL])
                             for queue in QUEUE_OF.values()))
    results = forwarder.sandbox.run_each(QUEUE_OF, setup=[setup],
                                         stop_when=digest_ended_by("sentinel"))

    for program, result in results.items():
        lines = stopped_cleanly(result)
        errors, last = lines[2:-1], lines[-1]
        assert len(errors) == len(NOT_DECODABLE), result.describe()
        for line, text in zip(errors, NOT_DECODABLE):
            prefix = UNMARSHAL_ERROR[program]
            assert line.startswith(prefix) and line[len(prefix):].strip(), (program, text, line)
        assert_delivered(last, SENTINEL, "200 OK")
        assert_posts(result, deployment, [SENTINEL.upload_body(compact=True)])


MIB = 1 << 20
BIG = Journal("big", message(("utc", "big"), ("bootid", BOOT_ID), ("cal_yn", "1"),
                             ("mcid", "m" * MIB), ("gsvinfo", "g" * MIB)),
              {"utc": "big", "cal_yn": "1", "mcid": "m" * MIB})
DEEP_BUT_IGNORED = Journal("deep", message(("utc", "deep"), ("bootid", BOOT_ID), ("cal_yn", "1"),
                                           ("extra", RawJson(nested(5000)))),
                           {"utc": "deep", "cal_yn": "1"})
LATIN_1 = Journal("latin-1", message(("utc", "latin-1"), ("bootid", BOOT_ID), ("cal_yn", "1"),
                                     ("veltocalc", b"caf\xe9")),
                  {"utc": "latin-1", "cal_yn": "1", "veltocalc": "caf\ufffd"})
# Each element, and whether it makes a digest line (a Journal) or the decode-error line (bytes).
BAD_INPUT = [
    random.Random(3).randbytes(4096),
    b"\x00" * 64,
    BIG,
    b"{" * MIB,
    nested(MIB // 2),
    message(("utc", "too-deep"), ("extra", RawJson(nested(100_000)))),
    b'{"a":' * 50_000 + b"1" + b"}" * 50_000,
    DEEP_BUT_IGNORED,
    LATIN_1,
    b'{"utc":"caf\xe9"',
    "{\"utc\":\"utf-16\"}".encode("utf-16"),
    b'{"utc":"' + b"\xff" * MIB + b'"',
    SENTINEL,
]


def test_bad_input_gives_a_line_each_and_the_loop_goes_on(forwarder, deployment):
    # Records of a few MiB reach the decoder under a bound above theirs.
    forwarder.set_up(journal={}, settings={"network": {"RECORDLIMIT": str(4 * MIB)}})
    result = forwarder.sandbox.run("fenu", setup=[forwarder.push("velto0", BAD_INPUT)],
                                   stop_when=digest_ended_by("sentinel"))

    lines = stopped_cleanly(result)[2:]
    assert len(lines) == len(BAD_INPUT), result.describe()
    for line, element in zip(lines, BAD_INPUT):
        if isinstance(element, Journal):
            assert_delivered(line, element, "200 OK")
        else:
            assert line.startswith(UNMARSHAL_ERROR["fenu"]), (element[:40], line[:200])
            assert len(line) < 1000, line[:200]
    assert_posts(result, deployment, [j.upload_body(compact=True)
                                      for j in BAD_INPUT if isinstance(j, Journal)])


# --- Redis ----------------------------------------------------------------------------

BEFORE = Journal("before", message(("utc", "before"), ("bootid", BOOT_ID), ("cal_yn", "1")),
                 {"utc": "before", "cal_yn": "1"})
AFTER = Journal("after", message(("utc", "after"), ("bootid", BOOT_ID), ("cal_yn", "1")),
                {"utc": "after", "cal_yn": "1"})
FAILURES_SEEN = 5


@dataclass
class PopFailures:
    setup: list
    during: list
    delivered_first: list[Journal]  # before the failures begin
    outage: tuple[int | None, int]  # the steps that begin and end it (None: the program's start)


def redis_restarts(forwarder: Forwarder) -> PopFailures:
    """Redis stops while the forwarder waits and comes back after a few failed pops."""
    return PopFailures(
        setup=[forwarder.push("velto0", [BEFORE])],
        during=[Action.stop("redis", when=digest_ended_by("before")),
                Action.start("redis", when=re.escape(POP_FAILED), count=FAILURES_SEEN),
                Action.command(forwarder.push("velto0", [AFTER]))],
        delivered_first=[BEFORE], outage=(0, 1))


def key_of_another_type(forwarder: Forwarder) -> PopFailures:
    """The list's key holds a plain string until it is deleted; the server answers each pop
    with an error on a connection that stays sound."""
    return PopFailures(
        setup=[redis_commands(["SET", "velto0", "not a list"])],
        during=[Action.command(redis_commands(["DEL", "velto0"]), when=re.escape(POP_FAILED),
                               count=FAILURES_SEEN),
                Action.command(forwarder.push("velto0", [AFTER]))],
        delivered_first=[], outage=(None, 0))


@pytest.mark.parametrize("arrange, error_text", [
    pytest.param(redis_restarts, None, id="redis-restarts"),
    # The server's own words reach the line.
    pytest.param(key_of_another_type, "WRONGTYPE", id="key-of-another-type"),
])
def test_failed_pops_are_paced_and_the_loop_recovers(forwarder, deployment, arrange, error_text):
    forwarder.set_up(journal={})
    case = arrange(forwarder)
    result = forwarder.sandbox.run("fenu", setup=case.setup, during=case.during,
                                   stop_when=digest_ended_by("after"))

    lines = stopped_cleanly(result)
    assert len(result.during) == len(case.during), result.describe()
    assert lines[:2] == [SERVER_LINE, queue_line("velto0")], result.describe()
    first = len(case.delivered_first)
    for line, journal in zip(lines[2:], case.delivered_first):
        assert_delivered(line, journal, "200 OK")
    assert_delivered(lines[-1], AFTER, "200 OK")
    failures = lines[2 + first:-1]
    assert len(failures) >= FAILURES_SEEN, result.describe()
    for line in failures:
        assert line.startswith(POP_FAILED) and line[len(POP_FAILED):].strip(), line
        assert error_text is None or error_text in line, line
    # One line per failed pop, 100 ms apart: no more than the outage leaves room for.
    begin, end = case.outage
    outage = result.during[end]["ended"] - (0.0 if begin is None else result.during[begin]["begun"])
    assert len(failures) <= outage / FAILED_PAUSE + 2, (len(failures), outage)
    assert_posts(result, deployment, [j.upload_body(compact=True)
                                      for j in case.delivered_first + [AFTER]])


def bulk(text: str) -> str:
    return f"${len(text.encode())}\r\n{text}\r\n"


# Replies that no Redis server gives to the script that takes a record, each answering one.
ODD_REPLIES = [
    "*1\r\n" + bulk("velto0"),
    "*2\r\n" + bulk("velto0") + bulk("{}"),
    "*0\r\n",
    "+OK\r\n",
    "-ERR odd state\r\n",
]
# Replies that leave the connection unusable.
BREAKING_REPLIES = ["not the protocol\r\n", None]  # None: closed without a reply
# The forwarder loads each script once per connection, then calls it by the digest it got.
DIGEST = "0" * 40
LOADED = bulk(DIGEST)
LOAD = "LOAD"
NOTHING_IN_FLIGHT = ":0\r\n"  # the answer to putting back what a run left in flight
PUT_BACK = ["EVALSHA", DIGEST, "2", "velto0:inflight", "velto0", "1000"]
LONGEST = str(256 * 1024)
EMPTY = "$-1\r\n"  # the take's answer when the list is empty
AWAIT = ["BLMOVE", "velto0", "velto0", "LEFT", "LEFT", "10"]
NOTHING_CAME = "*-1\r\n"  # the answer to a blocking move whose 10 s passed on an empty list


def take(removals: int) -> list[str]:
    return ["EVALSHA", DIGEST, "4", "velto0:inflight", "velto0", "velto0:inflight",
            "velto0:rejected", str(removals), LONGEST]


def element_is(index: int, element: str) -> list[str]:
    return ["EVALSHA", DIGEST, "1", "velto0:inflight", str(index), element]


def fake_commands(result) -> list[tuple[list[str] | str, int]]:
    """The commands the fake server received, with their connection; a script load as LOAD."""
    commands = []
    for c in result.json_lines("fake-redis.commands"):
        args = LOAD if c["args"][:2] == ["SCRIPT", "LOAD"] else c["args"]
        commands.append((args, c["connection"]))
    return commands


def test_odd_replies_count_as_failed_pops(forwarder):
    failures = ODD_REPLIES + BREAKING_REPLIES
    replies = [LOADED, NOTHING_IN_FLIGHT, LOADED, EMPTY, NOTHING_CAME]
    for reply in failures:
        replies.append(reply)
        replies += [LOADED, NOTHING_IN_FLIGHT, LOADED] if reply in BREAKING_REPLIES \
            else [NOTHING_IN_FLIGHT]
    replies.append(bulk(SENTINEL.message.decode()))
    script = forwarder.sandbox.directory / "replies.json"
    script.write_text(json.dumps(replies))
    forwarder.set_up(connected=False, redis=fake_redis_server(script),
                     settings={"network": {"MQTTHTTP": "0"}})
    result = forwarder.sandbox.run("fenu", stop_when=digest_ended_by("sentinel"))

    lines = stopped_cleanly(result)
    assert len(lines) == 2 + len(failures) + 1, result.describe()
    assert all(line.startswith(POP_FAILED) for line in lines[2:-1]), result.describe()
    assert "ERR odd state" in lines[2 + ODD_REPLIES.index("-ERR odd state\r\n")]
    assert lines[-1] == SENTINEL.digest_head()
    # A wait that found nothing in its 10 s is no failure: the next take follows at once.
    # After a failed take, what it may have moved is put back before the next one; an odd
    # reply leaves the connection in use, a broken one is replaced (and loads the scripts
    # again).
    commands = fake_commands(result)
    connection = commands[0][1]
    expected = [(LOAD, connection), (PUT_BACK, connection), (LOAD, connection),
                (take(0), connection), (AWAIT, connection)]
    for reply in failures:
        expected.append((take(0), connection))
        if reply in BREAKING_REPLIES:
            connection += 1
            expected += [(LOAD, connection), (PUT_BACK, connection), (LOAD, connection)]
        else:
            expected.append((PUT_BACK, connection))
    expected.append((take(0), connection))
    assert commands[:len(expected)] == expected, commands


PLAIN = [Journal(name, message(("utc", name), ("bootid", BOOT_ID), ("cal_yn", "1")),
                 {"utc": name, "cal_yn": "1"}) for name in ("a", "b", "c")]


def test_connection_broken_between_removal_and_next_move(forwarder):
    """The removal of a finished record goes in the same step as the take of the next one.
    When the connection breaks before its answer, the forwarder looks at what is in flight, in
    steps whose answers are a few bytes: the finished record (nothing was carried out) is
    removed, another record (the step was carried out) is put back and taken again."""
    a, b, c = (j.message.decode() for j in PLAIN)
    script = forwarder.sandbox.directory / "replies.json"
    script.write_text(json.dumps([
        LOADED, NOTHING_IN_FLIGHT, LOADED, bulk(a),  # put back, take a
        None,  # a finished: its removal and the next take, the answer lost
        ":1\r\n", LOADED, ":1\r\n", "+OK\r\n",  # one held, and it is a: removed
        LOADED, NOTHING_IN_FLIGHT, LOADED, bulk(b),  # put back, take b
        None,  # b finished: its removal and the next take, the answer lost
        ":1\r\n", LOADED, ":0\r\n",  # one held, not b: c was taken
        LOADED, NOTHING_IN_FLIGHT, LOADED, bulk(c),  # c put back, taken again
    ]))
    forwarder.set_up(connected=False, redis=fake_redis_server(script),
                     settings={"network": {"MQTTHTTP": "0"}})
    result = forwarder.sandbox.run("fenu", stop_when=digest_ended_by("c"))

    lines = stopped_cleanly(result)[2:]
    assert [line for line in lines if not line.startswith(POP_FAILED)] == \
        [j.digest_head() for j in PLAIN], result.describe()
    assert len(lines) == 5, result.describe()
    commands = [args for args, _ in fake_commands(result)]
    held = ["LLEN", "velto0:inflight"]
    remove = ["LTRIM", "velto0:inflight", "1", "-1"]
    assert commands[:21] == [
        LOAD, PUT_BACK, LOAD, take(0),
        take(1),
        held, LOAD, element_is(0, a), remove,
        LOAD, PUT_BACK, LOAD, take(0),
        take(1),
        held, LOAD, element_is(0, b),
        LOAD, PUT_BACK, LOAD, take(0)], commands


def test_redis_without_move_commands_is_named(forwarder):
    """A Redis before 6.2 lacks the commands that keep a record in flight: one clear line, and
    the forwarder ends with the status that leaves its unit failed."""
    refusal = ("ERR Error running script (call to f_" + DIGEST + "): @user_script:3: "
               "@user_script: 3: Unknown Redis command called from Lua script ")
    script = forwarder.sandbox.directory / "replies.json"
    script.write_text(json.dumps([LOADED, f"-{refusal}\r\n"]))
    forwarder.set_up(connected=False, redis=fake_redis_server(script))
    result = forwarder.sandbox.run("fenu")

    assert (result.status, result.stderr) == (1, ""), result.describe()
    line = lines_after_report(result)[-1]
    assert line == (f"ERR! redis server {MQNET} cannot move records (BLMOVE needs Redis "
                    f"6.2 or later): {refusal}"), line


@pytest.mark.parametrize("mqnet", [
    pytest.param("127.0.0.1:1", id="refused"),
    pytest.param("", id="empty"),
    pytest.param("127.0.0.1", id="without-port"),
    pytest.param("127.0.0.1:65536", id="port-out-of-range"),
    pytest.param("redis.invalid:6379", id="name-does-not-resolve"),
])
def test_unreachable_redis_ends_with_status_0(forwarder, mqnet):
    forwarder.set_up(connected=False, settings={"network": {"MQNET": mqnet}})
    results = forwarder.sandbox.run_each(("fenu", "wisk"))

    for result in results.values():
        assert (result.status, result.stderr, result.stopped) == (0, "", False), result.describe()
        server_line, dial_line = lines_after_report(result)
        assert server_line == f"INFO MQTT SERVER : {mqnet}"
        match = re.fullmatch(r"ERR! redis\.Dial Failed : (.+) - (.*)", dial_line)
        assert match and match[2] == mqnet, dial_line
