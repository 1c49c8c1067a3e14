"""The journal forwarders against faults: a forwarder killed in the middle of a
list and started again, and a journal server that takes a record and then says
nothing. The devices, servers and oracles are those of test_forwarder.py.
"""

from __future__ import annotations

import pytest

from device import BOOT_ID
from forwarder_fixtures import (Journal, digest_ended_by, lines_after_report, message, posts,
                                redis_commands, seconds)
from sandbox import Action, ProgramRun
from test_forwarder import (QUEUE_OF, SERVER_LINE, TWO_RECORDS, assert_delivered, assert_posts,
                            queue_line, stopped_cleanly)
# The fixtures of the forwarder's device and of the journal server's certificate.
from test_forwarder import forwarder, journal_tls  # noqa: F401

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
def test_killed_forwarder_started_again_drains_the_rest_in_order(forwarder, deployment, program):
    """A BLPOP takes a record off the list before it is posted, so a forwarder killed while it
    posts loses that one record unless the journal server already has it: at most once is the
    design, the one record in flight its price. Everything still on the list at the kill goes
    out exactly once, in list order, from the forwarder started again."""
    queue = QUEUE_OF[program]
    forwarder.set_up(journal={"delay": ANSWER_DELAY})
    length = redis_commands(["LLEN", queue])
    killed, again = forwarder.sandbox.run_series([
        ProgramRun(program, setup=[forwarder.push(queue, RECORDS)],
                   during=[Action.kill(when=DELIVERED, count=KILLED_AFTER)]),
        # Nothing pops between the two runs: this is the list as the kill left it.
        ProgramRun(program, setup=[length], stop_when=digest_ended_by(RECORDS[-1].name)),
    ], after=[length])

    assert killed.status == -9 and not killed.timed_out, killed.describe()
    assert killed.stderr == "", killed.describe()
    popped = len(RECORDS) - int(again.setup[0]["stdout"])
    lines = lines_after_report(killed)
    assert lines[:2] == [SERVER_LINE, queue_line(queue)], killed.describe()
    finished = lines[2:]
    for line, record in zip(finished, RECORDS):
        assert_delivered(line, record, "200 OK")
    # The record in flight: taken off the list, its line begun or not yet, never ended.
    assert KILLED_AFTER <= len(finished) <= popped <= len(finished) + 1 < len(RECORDS), \
        (popped, killed.describe())
    begun = killed.stdout.rpartition("\n")[2]
    assert begun in ("", RECORDS[len(finished)].digest_head()), killed.describe()
    assert popped == len(finished) + 1 or not begun, "a line begun for a record left on the list"

    rest = stopped_cleanly(again)
    assert rest[:2] == [SERVER_LINE, queue_line(queue)], again.describe()
    assert len(rest) - 2 == len(RECORDS) - popped, again.describe()
    for line, record in zip(rest[2:], RECORDS[popped:]):
        assert_delivered(line, record, "200 OK")
    assert again.after[0]["stdout"].strip() == "0", "the list is drained"

    # What the journal server received from both runs: in list order, none twice; the
    # record in flight is missing only if its post never reached the server.
    bodies = [r.upload_body(compact=True) for r in RECORDS]
    received = [r["body"] for r in posts(again)]
    if popped > len(finished) and len(received) < len(bodies):
        del bodies[popped - 1]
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
