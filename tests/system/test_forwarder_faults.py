"""The journal forwarders against faults: a forwarder killed in the middle of a
list and started again, a journal server that takes a record and then says
nothing, and a link to Redis that cuts every connection (more faults in
test_forwarder_delivery.py). The devices, servers and oracles are those of
test_forwarder.py, from forwarder_fixtures.py.
"""

from __future__ import annotations

import pytest

from tests.harness.device_files import BOOT_ID
from tests.harness.forwarder_fixtures import (MAX_WINDOW, QUEUE_OF, REDIS_PORT, SERVER_LINE,
                                              TWO_RECORDS, Journal, assert_delivered,
                                              assert_each_taken, assert_posts, digest_ended_by,
                                              in_flight, lines_after_report, list_lengths,
                                              message, posts, queue_line, record_of_length,
                                              redis_commands, seconds, stopped_cleanly, taken,
                                              until_drained)
from tests.harness.sandbox import PYTHON, SERVERS, Action, ProgramRun, Server

# --- a forwarder killed and started again ------------------------------------------------

RECORDS = [Journal(f"rec-{seq:02}", message(("utc", f"rec-{seq:02}"), ("bootid", BOOT_ID),
                                            ("cal_yn", "1"), ("Seq", seq)),
                   {"utc": f"rec-{seq:02}", "cal_yn": "1", "Seq": seq})
           for seq in range(1, 41)]
KILLED_AFTER = 12  # digest lines complete before the kill
# Each answer takes this long, so the kill finds the forwarder waiting on a post, with most
# of the list still to go.
ANSWER_DELAY = 0.15
DELIVERED = r", 200 OK, [^\n]*\n"


@pytest.mark.parametrize("program", ["fenu", "wisk"])
def test_killed_forwarder_started_again_delivers_the_rest_in_order(forwarder, deployment,
                                                                   program):
    """A record stays in Redis, in the forwarder's in-flight list, until the journal server has
    answered its post. A forwarder killed while it waits for an answer leaves that record
    there; started again, it puts it back at the head of the list and delivers it first, then
    the rest in list order. Only that record may reach the server twice."""
    queue = QUEUE_OF[program]
    forwarder.set_up(journal={"delay": ANSWER_DELAY})
    lengths = redis_commands(["LLEN", queue], ["LLEN", in_flight(queue)])
    killed, again = forwarder.sandbox.run_series([
        ProgramRun(program, setup=[forwarder.push(queue, RECORDS)],
                   during=[Action.kill(when=DELIVERED, count=KILLED_AFTER)]),
        # Nothing runs between the two: these are the lists as the kill left them.
        ProgramRun(program, setup=[lengths], stop_when=digest_ended_by(RECORDS[-1].name)),
    ], after=[lengths])

    assert killed.status == -9 and not killed.timed_out, killed.describe()
    assert killed.stderr == "", killed.describe()
    lines = lines_after_report(killed)
    assert lines[:2] == [SERVER_LINE, queue_line(queue)], killed.describe()
    finished = lines[2:]
    for line, record in zip(finished, RECORDS):
        assert_delivered(line, record, "200 OK")
    waiting, held = map(int, again.setup[0]["stdout"].split())
    # The record in flight at the kill is held, never lost: its line begun or not yet. A kill
    # right after a line ended may find that record still held, or already removed.
    start = len(RECORDS) - waiting - held
    assert held <= 1 and len(finished) - held <= start <= len(finished), again.setup
    begun = killed.stdout.rpartition("\n")[2]
    assert begun in ("", RECORDS[len(finished)].digest_head()), killed.describe()

    rest = stopped_cleanly(again)
    assert rest[:2] == [SERVER_LINE, queue_line(queue)], again.describe()
    for line, record in zip(rest[2:], RECORDS[start:], strict=True):
        assert_delivered(line, record, "200 OK")
    assert again.after[0]["stdout"].split() == ["0", "0"], "both lists are drained"

    # Every record reached the server in list order; only the one held at the kill may have
    # reached it twice.
    bodies = [r.upload_body(compact=True) for r in RECORDS]
    received = [r["body"] for r in posts(again)]
    if len(received) == len(bodies) + 1:
        bodies.insert(start, bodies[start])
    assert_posts(again, deployment, bodies)


# --- a journal server that takes a record and says nothing -------------------------------

STALL_LIMIT = 60.0  # the forwarder's bound on an answer that sends no byte


def test_silent_journal_server_costs_one_attempt_at_the_real_stall_limit(forwarder, deployment):
    """The journal server receives the first post and sends nothing back, holding the
    connection open. That attempt ends after a minute without a byte; the next one, on a new
    connection, is answered, and the record after goes through as usual."""
    forwarder.set_up(journal={"hold_first": True})
    result = forwarder.sandbox.run("fenu", setup=[forwarder.push("velto0", TWO_RECORDS)],
                                   stop_when=digest_ended_by("second"), timeout=150)

    lines = stopped_cleanly(result)
    assert len(lines) == 2 + len(TWO_RECORDS), result.describe()
    first, second = TWO_RECORDS
    waited = seconds(assert_delivered(lines[2], first, "200 OK")["elapsed"])
    assert STALL_LIMIT <= waited < STALL_LIMIT + 40, lines[2]
    assert seconds(assert_delivered(lines[3], second, "200 OK")["elapsed"]) < 5, lines[3]
    received = assert_posts(result, deployment, [first.upload_body(compact=True),
                                                 first.upload_body(compact=True),
                                                 second.upload_body(compact=True)])
    held, retried, after = (r["connection"] for r in received)
    assert held != retried, "the retry goes over a new connection"
    assert after == retried, "the new connection is kept for the next record"


# --- a link to Redis that cuts every connection -----------------------------------------

PROXY_PORT = 6380
CUT_RECORDS = 300
# A journal record's usual size: a window of them in one reply is several kilobytes.
CUT_RECORD_LENGTH = 600


def cutting_proxy(least: int, most: int) -> Server:
    """A proxy in front of Redis that closes each connection after `least` to `most` bytes
    from the server; each cut is a line of logs/redis-cuts."""
    return Server("redis-proxy", [PYTHON, "-B", str(SERVERS / "cutting_proxy.py"),
                                  "--port", str(PROXY_PORT), "--upstream", str(REDIS_PORT),
                                  "--least", str(least), "--most", str(most),
                                  "--cuts", "{logs}/redis-cuts"], PROXY_PORT)


@pytest.mark.parametrize("program", ["fenu", "wisk"])
def test_redis_connection_cut_again_and_again_loses_nothing(forwarder, deployment, program):
    """Every connection to Redis is cut after 50 to 4,000 bytes from the server while 300
    records flow with the window open: each recovery needs replies of a few bytes, so every
    reconnection moves on, every record is delivered and none is left in Redis."""
    queue = QUEUE_OF[program]
    pushed = [record_of_length(f"rec-{seq:03}", seq, CUT_RECORD_LENGTH)
              for seq in range(1, CUT_RECORDS + 1)]
    forwarder.set_up(journal={"delay": 0.02},
                     settings={"network": {"POSTWINDOW": None,
                                           "MQNET": f"127.0.0.1:{PROXY_PORT}"}})
    forwarder.sandbox.servers.append(cutting_proxy(50, 4000))
    result = forwarder.sandbox.run(
        program, setup=[forwarder.push(queue, pushed)], timeout=90,
        during=[Action.command(until_drained(queue, limit=80), when=digest_ended_by(
            pushed[-1].name))],
        stop_when=digest_ended_by(pushed[-1].name), after=[list_lengths(queue)])

    assert not result.timed_out and result.stderr == "", result.describe()
    cuts = len(result.log("redis-cuts").splitlines())
    figures = assert_each_taken(taken(result), [r.get("Seq") for r in pushed],
                                repeats=CUT_RECORDS * MAX_WINDOW, window=MAX_WINDOW,
                                case=f"{program}, Redis cut {cuts} times")
    assert cuts > 20, "the proxy cut the connections"
    assert figures["lost"] == 0
    assert result.after[0]["stdout"].split() == ["0", "0"], result.describe()
