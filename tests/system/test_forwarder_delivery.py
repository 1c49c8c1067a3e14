"""No journal record is lost: the forwarders deliver every record at least once, in list
order, through journal server outages, kills, a Redis restart and a start without
connectivity. A record leaves Redis only once the journal server has answered its post.

What the server must receive is worked out from the records pushed: their Seq numbers in
list order, where a record may come twice in a row only where a post may have reached the
server without its answer reaching the forwarder (a kill, a server stopped mid-answer).
"""

from __future__ import annotations

import json
import random
import re

import pytest

from tests.harness.forwarder_fixtures import (ADAPTIVE_WINDOW, KEPT, KEPT_ANY, MAX_WINDOW, QUEUE_OF,
                                              Journal, assert_delivered, assert_each_taken,
                                              assert_posts, digest_ended_by, in_flight,
                                              lines_after_report, list_lengths, posts, records,
                                              redis_commands, redis_server, seconds,
                                              stopped_cleanly, taken, until_drained)
from tests.harness.sandbox import Action, ProgramRun

DELIVERED = r", 200 OK, [^\n]*\n"
NO_ANSWER = ", NORESPONSE, "
FIRST_PAUSE, LAST_PAUSE = 1.0, 60.0


def received_seqs(result) -> list[int]:
    return [json.loads(p["body"])["Seq"] for p in posts(result)]


def assert_in_order(received: list[int], pushed: list[Journal], repeats: int,
                    case: str) -> None:
    """Every record reached the server, in list order; a record sent again follows itself,
    at most `repeats` times in all. The figures are printed (pytest -s shows them)."""
    seqs = {r.get("Seq") for r in pushed}
    print(f"{case}: pushed {len(pushed)}, delivered {len(seqs & set(received))}, "
          f"repeated {len(received) - len(set(received))}, lost {len(seqs - set(received))}")
    collapsed = [seq for i, seq in enumerate(received) if i == 0 or seq != received[i - 1]]
    assert collapsed == [r.get("Seq") for r in pushed], received
    assert len(received) - len(collapsed) <= repeats, received


def kept_lines(result) -> list[re.Match]:
    return [m for line in lines_after_report(result) if (m := KEPT.fullmatch(line))]


def assert_pauses_grow(kept: list[re.Match]) -> list[float]:
    """The pauses before each next round: each within a span doubling from the first up to
    the last."""
    pauses = [seconds(m["pause"]) for m in kept]
    for number, pause in enumerate(pauses):
        span = min(FIRST_PAUSE * 2 ** number, LAST_PAUSE)
        assert 0 <= pause <= span + 0.001, (number, pauses)
    return pauses


# --- the journal server goes away while records keep arriving ---------------------------

@pytest.mark.parametrize("outage", [
    pytest.param(3, id="3-seconds"),
    # Longer than the pauses take to reach their cap.
    pytest.param(75, id="past-the-longest-pause"),
])
def test_journal_outage_keeps_every_record_until_the_server_answers(forwarder, deployment,
                                                                    outage):
    before, meanwhile, after = records(1, 5), records(6, 5), records(11, 5)
    pushed = before + meanwhile + after
    queues = list(QUEUE_OF.values())
    forwarder.set_up(journal={})
    push = {name: redis_commands(*(forwarder.rpush(q, batch) for q in queues))
            for name, batch in (("before", before), ("meanwhile", meanwhile), ("after", after))}
    # Commands in the sandbox are bounded at 30 s each.
    waits = [Action.command(["sleep", str(part)]) for part in [25] * (outage // 25) + [outage % 25]
             if part]
    results = forwarder.sandbox.run_each(
        QUEUE_OF, setup=[push["before"]], timeout=outage + 2 * LAST_PAUSE,
        during=[Action.stop("journal", when=DELIVERED, count=2),
                Action.command(push["meanwhile"]), *waits,
                Action.command(push["after"]), Action.start("journal")],
        stop_when=digest_ended_by(after[-1].name), after=[list_lengths(*queues)])

    for program, result in results.items():
        lines = stopped_cleanly(result)
        received = received_seqs(result)
        # The stop may cut one answer short after the server received its post.
        assert_in_order(received, pushed, repeats=1, case=f"{program}, outage of {outage} s")
        digest = [line for line in lines if line.startswith("[")]
        delivered = [line for line in digest if NO_ANSWER not in line]
        assert len(delivered) == len(pushed), result.describe()
        for line, record in zip(delivered, pushed):
            assert_delivered(line, record, "200 OK")
        # Each round without an answer ends its line as any other, then says what follows.
        kept = kept_lines(result)
        unanswered = [line for line in digest if NO_ANSWER in line]
        assert len(kept) == len(unanswered) >= 1, result.describe()
        pauses = assert_pauses_grow(kept)
        assert sum(pauses) <= outage + LAST_PAUSE + 5, pauses
        if outage > LAST_PAUSE:
            # The pauses' span reached its cap while the server was away (the spans before it
            # add up to less than the outage), and went no further.
            to_the_cap = next(n for n in range(64) if FIRST_PAUSE * 2 ** n >= LAST_PAUSE) + 1
            assert len(pauses) >= to_the_cap, pauses
        # The records that arrived meanwhile wait in Redis (behind the first of them, if that
        # is the one kept), and the line counts them.
        assert max(int(m["waiting"]) for m in kept) >= len(meanwhile) - 1, result.describe()
        queue = QUEUE_OF[program]
        lengths = result.after[0]["stdout"].split()
        assert lengths[2 * queues.index(queue):][:2] == ["0", "0"], (program, lengths)


def test_record_without_an_answer_stays_first(forwarder, deployment):
    """A server that takes each post and closes without a word: the first record is tried in
    rounds of three attempts, the next one never goes out, and both stay in Redis."""
    first, second = records(1, 2)
    queue = QUEUE_OF["fenu"]
    forwarder.set_up(journal={"answer": False})
    result = forwarder.sandbox.run(
        "fenu", setup=[forwarder.push(queue, [first, second])],
        stop_when=r"(?s)(?:WARN JOURNAL KEPT.*?){3}\n",
        after=[redis_commands(["LLEN", queue], ["LRANGE", in_flight(queue), "0", "-1"])])

    lines = stopped_cleanly(result)
    rounds = [line for line in lines if line.startswith("[")]
    kept = kept_lines(result)
    assert len(rounds) == len(kept) == 3, result.describe()
    for line in rounds:
        assert_delivered(line, first, "NORESPONSE")
    assert_pauses_grow(kept)
    assert {m["waiting"] for m in kept} == {"1"}, result.describe()
    # Three attempts a round, each over a new connection.
    assert_posts(result, deployment, [first.upload_body(compact=True)] * 3 * len(rounds))
    waiting, held = (json.loads(line) for line in result.after[0]["stdout"].splitlines())
    assert (waiting, held) == (1, [first.message.decode()]), result.describe()


# --- Redis goes away while a record is in flight ------------------------------------------

def test_redis_restarted_while_a_record_is_posted(forwarder, deployment):
    """Redis stops while the forwarder waits for the server's answer to a record it holds, and
    comes back from its append-only file: the record is removed once, and the rest follow."""
    pushed = records(1, 4)
    queue = QUEUE_OF["fenu"]
    forwarder.set_up(journal={"delay": 1.0}, redis=redis_server(durable=True))
    held = re.escape(pushed[1].digest_head())
    result = forwarder.sandbox.run(
        "fenu", setup=[forwarder.push(queue, pushed)],
        during=[Action.stop("redis", when=held), Action.start("redis")],
        stop_when=digest_ended_by(pushed[-1].name), after=[list_lengths(queue)])

    lines = stopped_cleanly(result)
    for line, record in zip([line for line in lines if line.startswith("[")], pushed, strict=True):
        assert_delivered(line, record, "200 OK")
    assert_in_order(received_seqs(result), pushed, repeats=0, case="fenu, Redis restarted")
    assert_posts(result, deployment, [r.upload_body(compact=True) for r in pushed])
    assert result.after[0]["stdout"].split() == ["0", "0"], result.describe()


# --- started before the network ---------------------------------------------------------

@pytest.mark.parametrize("program", ["fenu", "wisk"])
def test_started_without_connectivity_still_delivers(forwarder, deployment, program):
    """The probe at start fails (no probe page) while the journal server is up: with uploads
    on, the records are posted all the same."""
    pushed = records(1, 3)
    queue = QUEUE_OF[program]
    forwarder.set_up(connected=False, journal={})
    result = forwarder.sandbox.run(program, setup=[forwarder.push(queue, pushed)],
                                   stop_when=digest_ended_by(pushed[-1].name),
                                   after=[list_lengths(queue)])

    lines = stopped_cleanly(result)
    for line, record in zip(lines[2:], pushed, strict=True):
        assert_delivered(line, record, "200 OK")
    assert_in_order(received_seqs(result), pushed, repeats=0,
                    case=f"{program}, started without connectivity")
    assert_posts(result, deployment, [r.upload_body(compact=True) for r in pushed])
    assert result.after[0]["stdout"].split() == ["0", "0"], result.describe()


# --- kills and outages at random points -----------------------------------------------------

RUNS = 4  # the last one drains what is left
MIXED_RECORDS = 240


def mixed_runs(forwarder, program: str, rng: random.Random) -> tuple[list, list[Journal], int]:
    """Program runs that are killed at random points while the journal server is stopped and
    started at random points, records arriving all along; the last run drains the list. Each
    run after the first begins by printing how many records its predecessor left in flight.
    Returns the runs, the records in list order and how many times the server was stopped."""
    batches = [records(1 + n * MIXED_RECORDS // RUNS, MIXED_RECORDS // RUNS) for n in range(RUNS)]
    queue = QUEUE_OF[program]
    left_in_flight = redis_commands(["LLEN", in_flight(queue)])
    runs, stops = [], 0
    journal_down = False
    for number, batch in enumerate(batches):
        during = []
        if journal_down:
            during += [Action.command(["sleep", f"{rng.uniform(0.2, 2.0):.2f}"]),
                       Action.start("journal")]
            journal_down = False
        during.append(Action.command(forwarder.push(queue, batch)))
        setup = [left_in_flight] if number else []
        if number == RUNS - 1:
            runs.append(ProgramRun(program, setup=setup, timeout=120,
                                   during=[*during, Action.command(until_drained(queue))],
                                   stop_when=digest_ended_by(batch[-1].name)))
            break
        # At most 30 lines: each run has 60 records more to deliver than the runs before left.
        stop_at = rng.randint(1, 15)
        kill_at = stop_at + rng.randint(1, 15)
        during.append(Action.stop("journal", when=DELIVERED, count=stop_at))
        stops += 1
        if rng.random() < 0.5:
            # Killed while the server is away: the records in flight wait for their next round.
            during.append(Action.kill(when=re.escape("WARN JOURNAL KEPT : no answer"),
                                      count=rng.randint(1, 2)))
            journal_down = True
        else:
            during += [Action.command(["sleep", f"{rng.uniform(0.2, 2.0):.2f}"]),
                       Action.start("journal"),
                       Action.kill(when=DELIVERED, count=kill_at)]
        runs.append(ProgramRun(program, setup=setup, during=during, timeout=120))
    return runs, [r for batch in batches for r in batch], stops


# A proxy in front of the journal server now and then: the record stays first and is tried
# again after the pause (and Retry-After).
KEPT_SOMETIMES = {"share": 0.05, "answers": [502, 503, 504, 408, {
    "status": 429, "reason": "Too Many Requests", "headers": {"Retry-After": "1"}}]}


@pytest.mark.parametrize("program", ["fenu", "wisk"])
@pytest.mark.parametrize("kept_answers", [
    pytest.param(False, id="answered-one-at-a-time"),
    # The window adapts, so a kill or a stop finds several records in flight.
    pytest.param(True, id="with-kept-answers-and-a-window"),
])
def test_kills_and_outages_at_random_points_lose_nothing(forwarder, deployment, program,
                                                         kept_answers):
    seed = random.randrange(1 << 32)
    queue = QUEUE_OF[program]
    forwarder.set_up(journal={"delay": 0.02,
                              "sometimes": {**KEPT_SOMETIMES, "seed": seed} if kept_answers
                              else None},
                     settings=ADAPTIVE_WINDOW if kept_answers else None)
    runs, pushed, stops = mixed_runs(forwarder, program, random.Random(seed))
    results = forwarder.sandbox.run_series(runs, after=[list_lengths(queue)])

    note = f"seed {seed}: " + results[-1].describe()
    for result in results[:-1]:
        assert result.status == -9 and not result.timed_out, f"seed {seed}: " + result.describe()
    assert results[-1].stopped and not results[-1].timed_out, note
    # A kill repeats at most the records it left in flight (a window, in list order); a
    # server stopped mid-answer, at most the window that was waiting for it.
    left = [int(result.setup[0]["stdout"]) for result in results[1:]]
    assert max(left) <= MAX_WINDOW, (left, note)
    if not kept_answers:
        # One post at a time: a record sent again follows itself.
        assert_in_order(received_seqs(results[-1]), pushed, sum(left) + stops,
                        case=f"{program}, {RUNS - 1} kills, seed {seed}")
    assert_each_taken(taken(results[-1]), [r.get("Seq") for r in pushed],
                      repeats=sum(left) + stops * MAX_WINDOW, window=MAX_WINDOW,
                      case=f"{program}, {RUNS - 1} kills, in flight at each {left}, "
                      f"{'kept answers, ' if kept_answers else ''}seed {seed}, "
                      f"{sum(r.elapsed for r in results):.1f} s")
    if kept_answers:
        assert any(m["why"] != "no answer" for r in results for m in kept_any(r)), note
    assert results[-1].after[0]["stdout"].split() == ["0", "0"], note


def kept_any(result) -> list[re.Match]:
    return [m for line in lines_after_report(result) if (m := KEPT_ANY.fullmatch(line))]
