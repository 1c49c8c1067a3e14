"""The forwarders over a cellular link and behind a reverse proxy: answers that say the
record was not taken keep it, a backlog drains with several records in flight over long
round trips, a kill with a full window repeats at most that window, and a connection whose
packets vanish is given up fast.

The link is the emulated one of link.py (round trip, jitter, black holes); the journal
server is the real HTTPS one of servers/journal_server.py, alone (HTTP/1.1 only) or behind
nginx or HAProxy offering HTTP/2. The cases of answers post one record at a time (POSTWINDOW 1), so
that each answer meets a known record; the others leave the window to adapt. Each case
prints the records pushed, delivered, repeated and lost (pytest -s shows them).
"""

from __future__ import annotations

import json
import re
from concurrent.futures import ThreadPoolExecutor

import pytest

from tests.harness import link
from tests.harness.forwarder_fixtures import (ADAPTIVE_WINDOW, BACKEND_PORT, KEPT_ANY, MAX_WINDOW,
                                              QUEUE_OF, assert_delivered, assert_each_taken,
                                              digest_ended_by, front_protocols, haproxy_front,
                                              in_flight, journal_server, lines_after_report,
                                              list_lengths, nginx_front, posts, records,
                                              redis_commands, seconds, stopped_cleanly, taken,
                                              until_drained)
from tests.harness.sandbox import Action, ProgramRun

PROGRAMS = tuple(QUEUE_OF)
OK = "200 OK"
# Over HTTP/1.1 a forwarder opens at most this many connections to the server.
HTTP1_CONNECTIONS = 4


def digest_lines(result) -> list[str]:
    return [line for line in lines_after_report(result) if line.startswith("[")]


def kept(result) -> list[re.Match]:
    return [m for line in lines_after_report(result) if (m := KEPT_ANY.fullmatch(line))]


def answer_of(line: str) -> str:
    """The answer a digest line ends with ("200 OK", "503 Service Unavailable")."""
    return line.rsplit(", ", 3)[1]


def far_journal(forwarder, *, rtt_ms: float = 0.0, jitter_ms: float = 0.0,
                front: bool = False, **journal) -> None:
    """Redis and the probe page on the device; the journal server across the link, alone or
    behind nginx (HTTP/2 offered). The window adapts (no POSTWINDOW)."""
    forwarder.set_up(journal=None, settings=ADAPTIVE_WINDOW)
    box = forwarder.sandbox
    link.attach(box, forwarder.deployment.journal_host, rtt_ms=rtt_ms, jitter_ms=jitter_ms)
    if front:
        box.servers.append(link.far(journal_server(*forwarder.tls, port=BACKEND_PORT,
                                                   **journal)))
        proxy = nginx_front(box.directory / "nginx", forwarder.deployment.journal_host,
                            *forwarder.tls) if front == "nginx" else \
            haproxy_front(box.directory / "haproxy", *forwarder.tls)
        box.servers.append(link.far(proxy))
    else:
        box.servers.append(link.far(journal_server(*forwarder.tls, **journal)))


def post_seqs(result) -> list[int]:
    return [json.loads(p["body"])["Seq"] for p in posts(result)]


# --- answers that say "not taken" --------------------------------------------------------

REASONS = {400: "Bad Request", 404: "Not Found", 408: "Request Timeout", 429: "Too Many Requests",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable",
           504: "Gateway Timeout"}


@pytest.mark.parametrize("statuses, kept_first", [
    # A reverse proxy while its backend restarts: the first record waits for the 200.
    pytest.param([502, 503, 504], True, id="proxy-outage-kept"),
    # Refused for its content: delivered, or the queue would stop for ever.
    pytest.param([400, 404, 500], False, id="refusals-delivered"),
])
def test_answers_that_say_not_taken_keep_the_record_others_deliver_it(forwarder, statuses,
                                                                       kept_first):
    pushed = records(1, 5)
    seqs = [r.get("Seq") for r in pushed]
    forwarder.set_up(journal={"answers": statuses})
    queues = list(QUEUE_OF.values())
    results = forwarder.sandbox.run_each(
        PROGRAMS, setup=[redis_commands(*(forwarder.rpush(q, pushed) for q in queues))],
        timeout=30, stop_when=digest_ended_by(pushed[-1].name), after=[list_lengths(*queues)])

    for program, result in results.items():
        lines = digest_lines(result)
        stopped_cleanly(result)
        answers = [f"{status} {REASONS[status]}" for status in statuses]
        if kept_first:
            # One line per answer, each kept one followed by why and when the next try comes.
            expected = [(pushed[0], a) for a in answers] + [(r, OK) for r in pushed]
            assert [m["why"] for m in kept(result)] == answers, result.describe()
            assert post_seqs(result) == [seqs[0]] * len(statuses) + seqs, result.describe()
        else:
            expected = list(zip(pushed, answers + [OK] * (len(pushed) - len(answers))))
            assert kept(result) == [], result.describe()
            assert post_seqs(result) == seqs, result.describe()
        assert len(lines) == len(expected), result.describe()
        for line, (record, answer) in zip(lines, expected):
            assert_delivered(line, record, answer)
        assert_each_taken(taken(result), seqs, repeats=0, window=0,
                          case=f"{program}, answers {statuses}, {result.elapsed:.1f} s")
        lengths = result.after[0]["stdout"].split()
        queue = QUEUE_OF[program]
        assert lengths[2 * queues.index(queue):][:2] == ["0", "0"], (program, lengths)


def test_retry_after_sets_the_pause_before_the_next_try(forwarder):
    pushed = records(1, 2)
    forwarder.set_up(journal={"answers": [{"status": 429, "headers": {"Retry-After": "3"}}]})
    results = forwarder.sandbox.run_each(
        PROGRAMS, setup=[redis_commands(*(forwarder.rpush(q, pushed) for q in QUEUE_OF.values()))],
        timeout=30, stop_when=digest_ended_by(pushed[-1].name))

    for program, result in results.items():
        stopped_cleanly(result)
        received = posts(result)
        assert [json.loads(p["body"])["Seq"] for p in received] == [1, 1, 2], result.describe()
        waited = received[1]["time"] - received[0]["time"]
        print(f"{program}: next try {waited:.2f} s after the 429 with Retry-After: 3")
        assert waited >= 3.0, (waited, result.describe())
        (line,) = kept(result)
        assert line["why"] == "429 Too Many Requests" and seconds(line["pause"]) >= 3.0, line[0]
        assert_each_taken(taken(result), [1, 2], repeats=0, window=0, case=f"{program}, 429")


@pytest.mark.parametrize("front, answer", [("nginx", "502 Bad Gateway"),
                                           ("haproxy", "503 Service Unavailable")])
def test_proxy_answers_while_its_backend_restarts_and_no_record_is_lost(forwarder, front,
                                                                         answer):
    pushed = records(1, 20)
    seqs = [r.get("Seq") for r in pushed]
    far_journal(forwarder, rtt_ms=50, front=front)
    queues = list(QUEUE_OF.values())
    results = forwarder.sandbox.run_each(
        PROGRAMS, setup=[redis_commands(*(forwarder.rpush(q, pushed[:5]) for q in queues))],
        timeout=60,
        during=[Action.stop("journal", when=digest_ended_by(pushed[4].name)),
                Action.command(redis_commands(*(forwarder.rpush(q, pushed[5:]) for q in queues))),
                Action.start("journal", when=rf"WARN JOURNAL KEPT : {answer}", count=2)],
        stop_when=digest_ended_by(pushed[-1].name), after=[list_lengths(*queues)])

    for program, result in results.items():
        stopped_cleanly(result)
        assert len(kept(result)) >= 2, result.describe()
        assert {m["why"] for m in kept(result)} == {answer}, result.describe()
        # The backend saw every record once: the proxy answered the kept ones itself.
        assert_each_taken(post_seqs(result), seqs, repeats=0, window=MAX_WINDOW,
                          case=f"{program}, {front} {answer} for a while, {result.elapsed:.1f} s")
        delivered = [line for line in digest_lines(result) if answer_of(line) == OK]
        for line, record in zip(delivered, pushed, strict=True):
            assert_delivered(line, record, OK)
        assert set(front_protocols(result, front)) == {"HTTP/2.0"}, front_protocols(result, front)
        lengths = result.after[0]["stdout"].split()
        assert lengths[2 * queues.index(QUEUE_OF[program]):][:2] == ["0", "0"], lengths


# --- a backlog over long round trips -----------------------------------------------------

BACKLOG = 300


@pytest.mark.parametrize("rtt_ms", [150, 400])
@pytest.mark.parametrize("front", [pytest.param(None, id="http1-only"),
                                   pytest.param("nginx", id="http2-offered")])
def test_backlog_drains_over_a_long_round_trip_each_record_once(forwarder, rtt_ms, front):
    pushed = records(1, BACKLOG)
    seqs = [r.get("Seq") for r in pushed]
    far_journal(forwarder, rtt_ms=rtt_ms, jitter_ms=rtt_ms / 10, front=front)
    queues = list(QUEUE_OF.values())
    # Bounded by what one post per round trip would take, so a slow forwarder still shows
    # its figures; the rate itself is measured by the benchmark.
    results = forwarder.sandbox.run_each(
        PROGRAMS, setup=[redis_commands(*(forwarder.rpush(q, pushed) for q in queues))],
        timeout=BACKLOG * rtt_ms / 1000 * 1.5 + 30, stop_when=digest_ended_by(pushed[-1].name),
        after=[list_lengths(*queues)])

    for program, result in results.items():
        stopped_cleanly(result)
        received = posts(result)
        span = received[-1]["time"] - received[0]["time"]
        case = (f"{program}, {BACKLOG} records over {rtt_ms} ms, "
                f"{'HTTP/2 offered' if front else 'HTTP/1.1 only'}: "
                f"{BACKLOG / span:.1f} records/s, one per round trip "
                f"{1000 / rtt_ms:.1f}/s, {result.elapsed:.1f} s")
        assert_each_taken(post_seqs(result), seqs, repeats=0, window=MAX_WINDOW, case=case)
        # Whatever order the server finished them in, the lines come in list order.
        for line, record in zip(digest_lines(result), pushed, strict=True):
            assert_delivered(line, record, OK)
        if front:
            assert set(front_protocols(result)) == {"HTTP/2.0"}, front_protocols(result)
        else:
            assert {p["version"] for p in received} == {"HTTP/1.1"}
            assert len({p["connection"] for p in received}) <= HTTP1_CONNECTIONS, received
        lengths = result.after[0]["stdout"].split()
        assert lengths[2 * queues.index(QUEUE_OF[program]):][:2] == ["0", "0"], lengths


# --- a kill with a full window --------------------------------------------------------------

@pytest.mark.parametrize("program", PROGRAMS)
def test_kill_with_a_full_window_repeats_at_most_the_window(forwarder, program):
    pushed = records(1, 200)
    seqs = [r.get("Seq") for r in pushed]
    queue = QUEUE_OF[program]
    # Over HTTP/2, where the window is not held to a few connections.
    far_journal(forwarder, rtt_ms=150, front="nginx")
    in_flight_now = redis_commands(["LLEN", in_flight(queue)])
    results = forwarder.sandbox.run_series([
        ProgramRun(program, setup=[forwarder.push(queue, pushed)], timeout=60,
                   during=[Action.kill(when=r", 200 OK, [^\n]*\n", count=120)]),
        ProgramRun(program, setup=[in_flight_now], timeout=60,
                   stop_when=digest_ended_by(pushed[-1].name)),
    ], after=[list_lengths(queue)])

    killed, drained = results
    assert killed.status == -9 and not killed.timed_out, killed.describe()
    stopped_cleanly(drained)
    window = int(drained.setup[0]["stdout"])
    print(f"{program}: {window} records in flight at the kill")
    # More than one in flight, or this case shows nothing a single post would not.
    assert 2 <= window <= MAX_WINDOW, drained.describe()
    assert_each_taken(post_seqs(drained), seqs, repeats=window, window=MAX_WINDOW,
                      case=f"{program}, kill -9 with {window} in flight, "
                      f"{killed.elapsed + drained.elapsed:.1f} s")
    assert drained.after[0]["stdout"].split() == ["0", "0"], drained.describe()


# --- a connection whose packets vanish -------------------------------------------------------

# A post on a dead connection is given up after 15 s without an acknowledgement; then the
# record goes out on a fresh one.
NEXT_RECORD_WITHIN = 20.0


def test_connection_black_holed_while_idle_is_given_up_for_the_next_record(forwarder):
    first, second = records(1, 2)
    far_journal(forwarder, rtt_ms=100)
    queues = list(QUEUE_OF.values())
    push_second = Action.command(redis_commands(*(forwarder.rpush(q, [second]) for q in queues)))
    results = forwarder.sandbox.run_each(
        PROGRAMS, setup=[redis_commands(*(forwarder.rpush(q, [first]) for q in queues))],
        timeout=45,
        during=[Action.command(link.black_hole(), when=digest_ended_by(first.name)),
                Action.command(["sleep", "2"]), push_second],
        stop_when=digest_ended_by(second.name), after=[list_lengths(*queues)])

    for program, result in results.items():
        stopped_cleanly(result)
        pushed_at = result.during[-1]["ended"]
        took = result.elapsed - pushed_at
        received = posts(result)
        assert_each_taken(taken(result), [1, 2], repeats=0, window=0,
                          case=f"{program}, black-holed while idle, next record after "
                          f"{took:.1f} s")
        assert took <= NEXT_RECORD_WITHIN, result.describe()
        # The second record came over a fresh connection, not the dead one.
        assert received[-1]["connection"] != received[0]["connection"], received
        for line, record in zip(digest_lines(result), [first, second], strict=True):
            assert_delivered(line, record, OK)


def test_connection_black_holed_with_a_window_in_flight_loses_nothing(forwarder):
    """A NAT box forgets the one HTTP/2 connection while a backlog drains over it: every post
    in flight is given up within the stall limit, and the rest go out on a fresh one."""
    pushed = records(1, 120)
    seqs = [r.get("Seq") for r in pushed]
    far_journal(forwarder, rtt_ms=150, front="nginx")

    # Written before the runs start: the two threads would share the record files.
    push = {program: forwarder.push(QUEUE_OF[program], pushed) for program in PROGRAMS}

    def drain(program):
        queue = QUEUE_OF[program]
        return forwarder.sandbox.run(
            program, setup=[push[program]], timeout=60,
            during=[Action.command(link.black_hole(), when=r", 200 OK, [^\n]*\n", count=40),
                    Action.command(until_drained(queue))],
            stop_when=digest_ended_by(pushed[-1].name), after=[list_lengths(queue)])

    with ThreadPoolExecutor(len(PROGRAMS)) as side_by_side:
        results = dict(zip(PROGRAMS, side_by_side.map(drain, PROGRAMS)))
    for program, result in results.items():
        stopped_cleanly(result)
        times = [p["time"] for p in posts(result)]
        stall = max(later - earlier for earlier, later in zip(times, times[1:]))
        assert_each_taken(taken(result), seqs, repeats=MAX_WINDOW, window=MAX_WINDOW,
                          case=f"{program}, black-holed with a window in flight, longest "
                          f"silence {stall:.1f} s, {result.elapsed:.1f} s")
        assert stall <= NEXT_RECORD_WITHIN, result.describe()
        assert result.after[0]["stdout"].split() == ["0", "0"], result.describe()
