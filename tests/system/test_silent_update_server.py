"""Update servers that never answer in full: one that accepts the request and sends
nothing, one that sends a head and then drips its body a byte every few seconds, one
that redirects to itself. With the real bounds: the launcher's gate ends within its
90-second deadline and the daemon starts; the updater's 11 attempts of at most 15
seconds each end with the give-up line and no remount; a dripped body is cut at 15
seconds and reported unreadable.

These runs take minutes by design, so they run natively only; the emulated build meets
the same code paths through the other suites.
"""

import pytest

from tests.harness import update_fixtures as fx
from tests.harness.update_fixtures import AT_FIRST_RESTART, BCM, BOARD_URLS, MINER_CALL, Answer

GATE_DEADLINE = 90
ATTEMPTS = 11
ATTEMPT_LIMIT = 15
GAVE_UP = "ERR! Update check gave up after 1m30s : starting the daemon"

SILENT = Answer(stall=True)
DRIPPING = Answer(drip_every=3)
REDIRECT_LOOP = Answer(status=302, location=BOARD_URLS[BCM])


@pytest.fixture(autouse=True)
def native_only(deployment):
    if deployment.emulator:
        pytest.skip("minutes of real waiting; run natively")


def run_launcher_against(sandbox, answer: Answer, *, timeout: float):
    """Runs dako against an update server that answers so, until its daemon first starts."""
    fx.install(sandbox)
    fx.serve(sandbox, answer)
    fx.install_miner(sandbox, "exit 0")
    return sandbox.run("dako", stop_when=AT_FIRST_RESTART, timeout=timeout)


def test_daemon_starts_by_the_gate_deadline(sandbox):
    result = run_launcher_against(sandbox, SILENT, timeout=GATE_DEADLINE + 30)
    assert result.stopped and not result.timed_out, result.describe()
    # Started after the deadline and within two minutes of the launcher's start.
    assert GATE_DEADLINE <= result.elapsed < 120, result.describe()
    assert f"] {GAVE_UP}\n" in result.stdout, result.describe()
    assert result.calls() == [MINER_CALL]


def test_dripped_manifest_is_cut_and_the_daemon_starts(sandbox):
    result = run_launcher_against(sandbox, DRIPPING, timeout=60)
    assert result.stopped, result.describe()
    assert ATTEMPT_LIMIT <= result.elapsed < ATTEMPT_LIMIT + 15, result.describe()
    assert "] ERR! Error reading response body:Operation timed out" in result.stdout, \
        result.describe()
    assert result.calls() == [MINER_CALL]


def test_redirect_loop_ends_the_gate_by_its_attempts(sandbox):
    result = run_launcher_against(sandbox, REDIRECT_LOOP, timeout=60)
    assert result.stopped, result.describe()
    assert GAVE_UP not in result.stdout
    assert result.stdout.count("Maximum (10) redirects followed") == ATTEMPTS, result.describe()
    assert result.calls() == [MINER_CALL]


@pytest.mark.parametrize("answer", [pytest.param(SILENT, id="silent"),
                                    pytest.param(REDIRECT_LOOP, id="redirect-loop")])
def test_updater_gives_up_after_its_attempts(sandbox, answer):
    fx.install(sandbox)
    fx.serve(sandbox, answer)
    bound = ATTEMPTS * (ATTEMPT_LIMIT + 1)
    result = sandbox.run("veltoup", timeout=bound + 30)
    assert result.status == 0 and not result.timed_out, result.describe()
    assert result.elapsed < bound + 10, result.describe()
    assert result.stdout.endswith("] ERR! URL retry error over count : 11\n"), result.describe()
    assert result.calls() == [], "no remount without a manifest"
    assert len(fx.requests(result)) >= ATTEMPTS
