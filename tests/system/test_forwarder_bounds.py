"""The forwarders against a record too long for the device: with the program's data segment
bounded as a small device bounds a service's memory, a record longer than RECORDLIMIT never
enters the forwarder. It moves whole to the list beside the queue, one line names it, and the
records around it arrive in list order, without a restart; also when a killed run left it in
flight. A record of exactly the bound is taken as any other.
"""

from __future__ import annotations

import hashlib
import json

import pytest

from tests.harness.forwarder_fixtures import (QUEUE_OF, assert_delivered, assert_posts,
                                              digest_ended_by, in_flight, list_lengths,
                                              record_of_length, records, redis_commands,
                                              stopped_cleanly, until_drained)
from tests.harness.sandbox import Action

MIB = 1 << 20
LIMIT = 256 * 1024  # RECORDLIMIT's default
WINDOW = 16
# The forwarder's bound under any input: its idle size (about 15 MiB) and, for each record in
# flight, 8 times the bound (the record, its post of up to 6 times its length, the line).
MEMORY_BOUND = 16 * MIB + WINDOW * 8 * LIMIT
# Prints the length and the SHA-1 of the head of a list, from the server, so that a record of
# hundreds of MiB is checked without being read.
HEAD_DIGEST = ("local head = redis.call('LINDEX', KEYS[1], 0) "
               "if not head then return {} end "
               "return {string.len(head), redis.sha1hex(head)}")


def bounded(data_limit: int) -> list[str]:
    """Runs the program with its data segment bounded, noting its pid for the memory reading."""
    return ["sh", "-c", f'echo $$ > program.pid; exec prlimit --data={data_limit} -- "$@"',
            "bounded"]


PEAK_RSS = ["sh", "-c", "grep -E '^VmHWM' /proc/$(cat {run}/program.pid)/status"]


@pytest.mark.parametrize("length, data_limit, arrival", [
    pytest.param(24 * MIB, 64 * MIB, "queued", id="24MiB-bounded-64MiB"),
    pytest.param(200 * MIB, 128 * MIB, "queued", id="200MiB-bounded-128MiB"),
    pytest.param(LIMIT, 64 * MIB, "queued", id="at-the-bound"),
    pytest.param(24 * MIB, 64 * MIB, "in-flight", id="24MiB-left-in-flight"),
    pytest.param(200 * MIB, 128 * MIB, "in-flight", id="200MiB-left-in-flight"),
    # Pushed while the forwarder waits on the empty list: the wait's reply is read past.
    pytest.param(200 * MIB, 128 * MIB, "while-waiting", id="200MiB-while-waiting"),
])
@pytest.mark.parametrize("program", ["fenu", "wisk"])
def test_a_record_too_long_is_set_aside_whole_and_the_rest_follow(forwarder, deployment, program,
                                                                  length, data_limit, arrival):
    if deployment.emulator:
        pytest.skip("the data segment bound would hold the emulator, not the program")
    queue = QUEUE_OF[program]
    aside = f"{queue}:rejected"
    first, second, third = records(1, 3)
    long = record_of_length("long", 100, length)
    fits = length <= LIMIT
    last = digest_ended_by(third.name)
    during = [Action.command(PEAK_RSS, when=last), Action.command(until_drained(queue))]
    if arrival == "in-flight":
        # As a run killed with the first two in flight (under a larger bound) leaves them.
        setup = [redis_commands(forwarder.rpush(in_flight(queue), [first, long]),
                                forwarder.rpush(queue, [second, third]))]
    elif arrival == "queued":
        setup = [forwarder.push(queue, [first, long, second, third])]
    else:
        setup = [forwarder.push(queue, [first])]
        during.insert(0, Action.command(forwarder.push(queue, [long, second, third]),
                                        when=digest_ended_by(first.name)))
    forwarder.set_up(journal={})
    forwarder.sandbox.emulator = bounded(data_limit)
    result = forwarder.sandbox.run(
        program, setup=setup, timeout=60, during=during, stop_when=last,
        after=[list_lengths(queue), redis_commands(["EVAL", HEAD_DIGEST, "1", aside],
                                                   ["LLEN", aside])])

    lines = stopped_cleanly(result)[2:]
    delivered = [first, long, second, third] if fits else [first, second, third]
    digests = [line for line in lines if line.startswith("[")]
    for line, record in zip(digests, delivered, strict=True):
        assert_delivered(line, record, "200 OK")
    set_aside_lines = [line for line in lines if line.startswith("ERR! RECORD TOO LONG")]
    assert set_aside_lines == ([] if fits else
                               [f"ERR! RECORD TOO LONG : {length} bytes, set aside to {aside}"])
    assert len(lines) == len(digests) + len(set_aside_lines), result.describe()
    assert_posts(result, deployment, [r.upload_body(compact=True) for r in delivered])
    assert result.after[0]["stdout"].split() == ["0", "0"], result.describe()
    head, held = (json.loads(line) for line in result.after[1]["stdout"].splitlines())
    expected = [] if fits else [length, hashlib.sha1(long.message).hexdigest()]
    assert (head, held) == (expected, 0 if fits else 1), result.describe()
    peak_kib = int(result.during[-2]["stdout"].split()[1])
    print(f"{program}, {length} bytes under --data={data_limit}, {arrival}: "
          f"pushed 4, delivered {len(delivered)}, set aside {4 - len(delivered)}, lost 0, "
          f"restarts 0, peak RSS {peak_kib} KiB")


WINDOW_RECORDS = 48


@pytest.mark.parametrize("program", ["fenu", "wisk"])
def test_a_window_of_records_at_the_bound_stays_within_the_memory_bound(forwarder, deployment,
                                                                         program):
    """The most memory any input costs: a full window of records of exactly the bound, each
    made to grow most in its post ("<" is sent as \\u003c, six bytes). The program's peak stays
    below its idle size and 8 times the bound per record in flight, MEMORY_BOUND."""
    if deployment.emulator:
        pytest.skip("the data segment bound would hold the emulator, not the program")
    queue = QUEUE_OF[program]
    pushed = [record_of_length(f"rec-{seq:03}", seq, LIMIT, member="mcid", fill="<")
              for seq in range(1, WINDOW_RECORDS + 1)]
    # Answers that take a while, so that the window opens to its largest and stays full.
    forwarder.set_up(journal={"delay": 0.3}, settings={"network": {"POSTWINDOW": None}})
    forwarder.sandbox.emulator = bounded(MEMORY_BOUND)
    last = digest_ended_by(pushed[-1].name)
    result = forwarder.sandbox.run(
        program, setup=[forwarder.push(queue, pushed)], timeout=60,
        during=[Action.command(PEAK_RSS, when=last), Action.command(until_drained(queue))],
        stop_when=last, after=[list_lengths(queue)])

    lines = stopped_cleanly(result)[2:]
    for line, record in zip(lines, pushed, strict=True):
        assert_delivered(line, record, "200 OK")
    assert result.after[0]["stdout"].split() == ["0", "0"], result.describe()
    peak_kib = int(result.during[0]["stdout"].split()[1])
    print(f"{program}, a window of records of {LIMIT} bytes: pushed {len(pushed)}, delivered "
          f"{len(pushed)}, set aside 0, lost 0, restarts 0, peak RSS {peak_kib} KiB")
    assert peak_kib * 1024 < MEMORY_BOUND
