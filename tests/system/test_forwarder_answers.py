"""What counts as the journal server's answer to a post: an interim head (1xx) cut off is
none, a 307 or 308 is followed to another HTTPS host (a plain-HTTP target or a loop keeps the
record), and answers to posts sent before a kept answer do not reopen the window during the
pause. fenu and wisk alike, against the real HTTPS journal server; each case prints the
records pushed, delivered, repeated and lost (pytest -s shows them).
"""

from __future__ import annotations

import json
import re

import pytest

from tests.harness.forwarder_fixtures import (ADAPTIVE_WINDOW, JOURNAL_PATH, KEPT_ANY, QUEUE_OF,
                                              assert_delivered, assert_each_taken,
                                              digest_ended_by, journal_server, lines_after_report,
                                              list_lengths, posts, records, redis_commands,
                                              stopped_cleanly, taken)

PROGRAMS = tuple(QUEUE_OF)
OK = "200 OK"


def seqs_of(requests: list[dict]) -> list[int]:
    return [json.loads(p["body"])["Seq"] for p in requests]


def digest_lines(result) -> list[str]:
    return [line for line in lines_after_report(result) if line.startswith("[")]


def kept(result) -> list[re.Match]:
    return [m for line in lines_after_report(result) if (m := KEPT_ANY.fullmatch(line))]


def run_both(forwarder, pushed, **run):
    queues = list(QUEUE_OF.values())
    return forwarder.sandbox.run_each(
        PROGRAMS, setup=[redis_commands(*(forwarder.rpush(q, pushed) for q in queues))],
        timeout=40, stop_when=digest_ended_by(pushed[-1].name), after=[list_lengths(*queues)],
        **run)


def assert_drained(result, program) -> None:
    lengths = result.after[0]["stdout"].split()
    queue = QUEUE_OF[program]
    assert lengths[2 * list(QUEUE_OF.values()).index(queue):][:2] == ["0", "0"], lengths


# --- an interim head, then the connection cut ------------------------------------------------

@pytest.mark.parametrize("interim", ["103 Early Hints", "100 Continue"])
def test_interim_head_then_a_cut_is_no_answer(forwarder, interim):
    """The record stays first and its next attempt delivers it; no line ends with the 1xx."""
    pushed = records(1, 2)
    forwarder.set_up(journal={"answers": [{"interim": interim}]})
    results = run_both(forwarder, pushed)

    for program, result in results.items():
        stopped_cleanly(result)
        for line, record in zip(digest_lines(result), pushed, strict=True):
            assert_delivered(line, record, OK)
        received = posts(result)
        assert seqs_of(received) == [1, 1, 2], result.describe()
        assert received[0]["status"] is None, received[0]
        assert_each_taken(taken(result), [1, 2], repeats=0, window=0,
                          case=f"{program}, {interim} then a cut")
        assert_drained(result, program)


# --- redirects ---------------------------------------------------------------------------

MOVED_PORT = 8443


@pytest.mark.parametrize("status, target, answers_before_200, followed, kept_why", [
    pytest.param(307, "moved", 1, 1, None, id="307-to-another-https-host"),
    pytest.param(308, "moved", 1, 1, None, id="308-to-another-https-host"),
    pytest.param(307, "plain", 1, 0, "not followed: not HTTPS", id="307-to-plain-http"),
    # The first post and three hops to itself, then the record is kept for the next round.
    pytest.param(308, "self", 4, 0, "not followed: 3 redirects already", id="loop"),
    # A POST must not become a GET: the answer is final, as any other.
    pytest.param(301, "moved", 1, 0, None, id="301-final"),
])
def test_redirects_that_repeat_the_post(forwarder, local_ca, tmp_path, status, target,
                                        answers_before_200, followed, kept_why):
    pushed = records(1, 2)
    host = forwarder.deployment.journal_host
    moved = f"moved.{host}"
    forwarder.sandbox.hosts[moved] = "127.0.0.1"
    location = {"moved": f"https://{moved}:{MOVED_PORT}{JOURNAL_PATH}",
                "plain": f"http://{moved}:{MOVED_PORT}{JOURNAL_PATH}",
                "self": f"https://{host}{JOURNAL_PATH}"}[target]
    redirect = {"status": status, "headers": {"Location": location}}
    forwarder.set_up(journal={"answers": [redirect] * answers_before_200})
    forwarder.sandbox.servers.append(journal_server(*local_ca.issue(moved, tmp_path / "moved"),
                                                    port=MOVED_PORT, name="moved"))
    results = run_both(forwarder, pushed)

    for program, result in results.items():
        stopped_cleanly(result)
        first, moved_posts = seqs_of(posts(result)), posts(result, "moved")
        answer = f"{status} {'Temporary' if status == 307 else 'Permanent'} Redirect"
        if kept_why:
            expected = [(pushed[0], answer), (pushed[0], OK), (pushed[1], OK)]
            assert [m["why"] for m in kept(result)] == [f"{answer} to {location} {kept_why}"], \
                result.describe()
            assert first == [1] * (answers_before_200 + 1) + [2], result.describe()
        elif status == 301:
            expected = [(pushed[0], "301 Moved Permanently"), (pushed[1], OK)]
            assert kept(result) == [] and first == [1, 2], result.describe()
        else:
            expected = [(pushed[0], OK), (pushed[1], OK)]
            assert kept(result) == [] and first == [1, 2], result.describe()
        # The moved host got the same POST of the same body, once.
        assert len(moved_posts) == followed, result.describe()
        for request in moved_posts:
            assert (request["method"], request["body"]) == \
                ("POST", pushed[0].upload_body(compact=True)), request
        for line, (record, end) in zip(digest_lines(result), expected, strict=True):
            assert_delivered(line, record, end)
        # Delivered: a 200 from either host, or the final 301.
        answered = [json.loads(p["body"])["Seq"] for p in posts(result) + moved_posts
                    if p["status"] in (200, 301)]
        assert_each_taken(answered, [1, 2], repeats=0, window=1,
                          case=f"{program}, {status} to {target}")
        assert_drained(result, program)


# --- the window after a pause ------------------------------------------------------------

PAUSE = 2  # Retry-After of the kept answer, longer than the backoff's first span


def test_window_after_a_pause_starts_at_one(forwarder):
    """The first answer opens the window to 2, the second to 3. The third post is answered
    during the pause at the usual round trip, which would grow a window; the two sent after
    the second answer are kept at once (503, Retry-After: 2). After the pause the kept records
    go one at a time: the second only after the first's answer."""
    pushed = records(1, 10)
    kept_now = {"status": 503, "headers": {"Retry-After": str(PAUSE)}, "delay": 0}
    later = {"status": 200, "delay": 0.35}
    forwarder.set_up(journal={"delay": 0.3, "answers": [200, 200, later, kept_now, kept_now]},
                     settings=ADAPTIVE_WINDOW)
    results = run_both(forwarder, pushed)

    for program, result in results.items():
        stopped_cleanly(result)
        received = posts(result)
        kept_at = max(p["time"] for p in received if p["status"] == 503)
        after = [p["time"] - kept_at for p in received if p["time"] >= kept_at + PAUSE - 0.1]
        print(f"{program}: posts after the pause at {', '.join(f'{t:.3f}' for t in after)} s")
        assert len(after) >= 3, result.describe()
        # One at a time: the second waits for the first's answer (0.3 s).
        assert after[1] - after[0] >= 0.25, (after, result.describe())
        assert_each_taken(taken(result), [r.get("Seq") for r in pushed], repeats=0, window=4,
                          case=f"{program}, two 503s with Retry-After in a window of 4")
        assert_drained(result, program)
