"""The launcher under a service manager: ready once its daemon loop runs, a watchdog ping at
least every 10 s while the daemon runs, and ready as it ends after an announced update (an
end before ready would count as a failed start). The notification socket is the test's own
(harness/notify_socket.py), named by NOTIFY_SOCKET as systemd does."""

from __future__ import annotations

import re

from tests.harness import update_fixtures as fx
from tests.harness.notify_socket import NotifySocket
from tests.harness.update_fixtures import AT_FIRST_RESTART, manifest, ok

DAEMON_RUN = 14  # seconds: past one wait of 10 s for the daemon's end
LONGEST_GAP = 12.0


def run_dako(sandbox, offered: str, plan: str, timeout: float = 30):
    fx.install(sandbox)
    fx.serve(sandbox, ok(manifest(ver=offered)))
    fx.install_miner(sandbox, plan)
    with NotifySocket() as manager:
        result = sandbox.run("dako", env={"NOTIFY_SOCKET": manager.address},
                             stop_when=AT_FIRST_RESTART, timeout=timeout)
        return result, list(manager.messages)


def test_ready_once_the_daemon_runs_and_pings_while_it_runs(sandbox):
    result, messages = run_dako(sandbox, fx.FIRMWARE, f"sleep {DAEMON_RUN}", timeout=40)
    assert result.stopped and result.stderr == "", result.describe()
    shown = "\n".join(f"{at:.2f} {fields}" for at, fields in messages)
    assert messages[0][1] == {"STATUS": "checking the update server"}, shown
    ready_at, ready = messages[1]
    assert ready["READY"] == "1" and re.fullmatch(
        r"daemon running since \d\d:\d\d:\d\d, 0 of 6 failures", ready["STATUS"]), shown
    pings = [at for at, fields in messages if fields.get("WATCHDOG") == "1"]
    # While the daemon runs; then the restart line's status once it ended.
    assert pings and pings[-1] - ready_at >= DAEMON_RUN - 1, shown
    assert max(b - a for a, b in zip([ready_at, *pings], pings)) <= LONGEST_GAP, shown
    assert messages[-1][1]["STATUS"] == "daemon ended (exit status 0), starting it again", shown


def test_ready_as_it_ends_after_an_announced_update(sandbox):
    result, messages = run_dako(sandbox, "9.9.9", "exit 0")
    assert result.status == 0 and not result.stopped and fx.miner_runs(sandbox) == [], \
        result.describe()
    assert [fields for _, fields in messages] == [
        {"STATUS": "checking the update server"},
        {"READY": "1", "STATUS": "an update is announced: ended without starting the daemon"}]
