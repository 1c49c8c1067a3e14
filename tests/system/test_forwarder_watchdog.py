"""The forwarders under a service manager: ready once Redis answers, and a watchdog ping with
the loop's status text at least every 10 s while the loop waits, for records on an empty list
as for the end of a pause that a Retry-After asked. The notification socket is the test's own
(harness/notify_socket.py), named to the program by NOTIFY_SOCKET as systemd does."""

from __future__ import annotations

import re

import pytest

from tests.harness.forwarder_fixtures import MQNET, QUEUE_OF, lines_after_report, posts, records
from tests.harness.notify_socket import NotifySocket
from tests.harness.sandbox import Action

IDLE = 14  # seconds with an empty list: past one blocking take of 10 s
RETRY_AFTER = 22  # seconds of the pause the journal server asks for
# The loop's waits are 10 s at most; a turn costs milliseconds beyond (more under an emulator).
LONGEST_GAP = 12.0


def gaps(times: list[float]) -> list[float]:
    return [later - earlier for earlier, later in zip(times, times[1:])]


def pings_within(messages, start: float, end: float) -> list[float]:
    return [at for at, fields in messages if fields.get("WATCHDOG") == "1" and start <= at <= end]


@pytest.mark.parametrize("program", sorted(QUEUE_OF))
def test_ready_after_redis_answers_and_pings_while_idle_and_paused(forwarder, program):
    queue = QUEUE_OF[program]
    (record,) = records(1, 1)
    forwarder.set_up(journal={"answers": [{"status": 503,
                                           "headers": {"Retry-After": str(RETRY_AFTER)}}]})
    with NotifySocket() as manager:
        result = forwarder.sandbox.run(
            program, env={"NOTIFY_SOCKET": manager.address}, timeout=IDLE + RETRY_AFTER + 30,
            during=[Action.command(["sleep", str(IDLE)]),
                    Action.command(forwarder.push(queue, [record]))],
            stop_when=rf"\]{record.name}, [^\n]*, 200 OK, [^\n]*\n")
        messages = list(manager.messages)
    assert result.stopped and result.stderr == "", result.describe()
    shown = "\n".join(f"{at:.2f} {fields}" for at, fields in messages)

    ready = [at for at, fields in messages if fields.get("READY") == "1"]
    assert len(ready) == 1, shown
    (ready_at, first) = next((at, f) for at, f in messages if "READY" in f)
    assert first["STATUS"] == f"redis {MQNET} answers, 0 records wait on {queue}", shown
    # Before ready, only the status of the dial.
    assert [f for at, f in messages if at < ready_at] == [{"STATUS": f"dialling redis {MQNET}"}]

    statuses = [fields["STATUS"] for _, fields in messages if "STATUS" in fields]
    assert f"waiting for records on {queue}" in statuses, shown
    paused = [s for s in statuses if s.startswith("paused until")]
    assert paused and re.fullmatch(
        rf"paused until \d\d:\d\d:\d\d after a kept answer, 1 record of {queue} in flight",
        paused[0]), shown
    paused_at = next(at for at, f in messages if f.get("STATUS", "").startswith("paused until"))

    # The loop turns by itself while the list is empty and while the pause lasts.
    idle = pings_within(messages, ready_at, paused_at)
    pause = pings_within(messages, paused_at, messages[-1][0])
    assert idle and idle[-1] - ready_at >= IDLE - 2, shown
    assert pause and pause[-1] - paused_at >= RETRY_AFTER - LONGEST_GAP, shown
    assert max(gaps([ready_at, *idle, *pause])) <= LONGEST_GAP, shown
    # And the kept record went out again once the pause was over.
    assert [p["status"] for p in posts(result)] == [503, 200], result.describe()
    print(f"{program}: {len(idle)} pings in {paused_at - ready_at:.1f} s idle, {len(pause)} in "
          f"the pause of {RETRY_AFTER} s, longest gap {max(gaps([ready_at, *idle, *pause])):.1f} s")


def test_no_ready_without_redis(forwarder):
    forwarder.set_up(connected=False, settings={"network": {"MQNET": "127.0.0.1:1"}})
    with NotifySocket() as manager:
        result = forwarder.sandbox.run("fenu", env={"NOTIFY_SOCKET": manager.address})
        messages = [fields for _, fields in manager.messages]
    assert result.status == 0 and "ERR! redis.Dial Failed" in "\n".join(
        lines_after_report(result)), result.describe()
    assert messages == [{"STATUS": "dialling redis 127.0.0.1:1"}], messages
