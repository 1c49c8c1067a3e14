"""Update servers whose manifest answer has no end in sight: a status 200 body of 64 MiB, far
past any real manifest, with its length announced or without one (then only a closed
connection would end it). Both programs stop reading at the manifest's bound of 64 KiB and
count the attempt as failed, with one line for it: veltoup gives up after its 11 attempts
without a remount, dako starts the daemon, and an attempt after a flood that gets the real
manifest goes on as usual. The server notes how much of each flood the program took; GNU time
notes the program's peak memory, which a flood must leave where a plain run has it.
"""

from pathlib import Path

import pytest

from tests.harness import update_fixtures as fx
from tests.harness.update_fixtures import (BCM, EXECUTED, FIRMWARE, GATE_HEAD, RESTART, SUN8I,
                                           Answer, launch, manifest, ok, updater_head)

FLOOD = 64 << 20
TOO_LARGE = "body larger than the 65536 bytes allowed"
ATTEMPTS = 11
GNU_TIME = "/usr/bin/time"
# What a flood may add to a run's peak memory: the bound, libcurl's buffers and the
# allocator's slack, far below the flood itself.
PEAK_GROWTH_KIB = 8 * 1024

FLOODS = [pytest.param(True, id="length-announced"), pytest.param(False, id="no-length")]


def assert_floods_cut(result, count):
    """Each of count floods was cut by the program long before its end."""
    floods = fx.floods(result)
    assert len(floods) == count, floods
    assert all(flood["taken"] < FLOOD // 4 for flood in floods), floods


@pytest.mark.parametrize("announce", FLOODS)
def test_updater_counts_each_flood_as_a_failed_attempt(sandbox, announce):
    fx.install(sandbox, hardware=BCM)
    fx.serve(sandbox, Answer(flood=FLOOD, announce=announce))
    result = sandbox.run("veltoup", timeout=60)
    assert result.status == 0 and result.stderr == "", result.describe()
    assert fx.after_report(result).split("\n") == updater_head(BCM) + [
        f"[T] ERR! Error fetching URL : {TOO_LARGE}"] * ATTEMPTS + [
        f"[T] ERR! URL retry error over count : {ATTEMPTS}", ""]
    assert result.calls() == [], "no remount without a manifest"
    assert_floods_cut(result, ATTEMPTS)


@pytest.mark.parametrize("announce", FLOODS)
def test_launcher_starts_the_daemon_after_floods(sandbox, announce):
    result = launch(sandbox, Answer(flood=FLOOD, announce=announce), timeout=60)
    assert fx.after_report(result).split("\n") == GATE_HEAD + [
        f"[T] ERR! Error fetching URL: {TOO_LARGE}"] * ATTEMPTS + [EXECUTED, RESTART, ""]
    assert len(fx.miner_runs(sandbox)) == 1
    assert_floods_cut(result, ATTEMPTS)


def run_measured(sandbox, program, **options):
    """Runs the program under GNU time; returns the result and its peak resident memory in
    KiB (of the emulator with its program, for an emulated build)."""
    record = Path(sandbox.directory) / f"peak-{len(list(Path(sandbox.directory).glob('peak-*')))}"
    emulator = sandbox.emulator
    sandbox.emulator = [GNU_TIME, "-f", "%M", "-o", str(record), *emulator]
    try:
        result = sandbox.run(program, **options)
    finally:
        sandbox.emulator = emulator
    assert record.exists(), result.describe()
    return result, int(record.read_text().split()[-1])


# Each program's run that ends by itself once it has the manifest: veltoup with nothing to
# update on a board without remounts, dako with an upgrade announced.
ENDS_AFTER_THE_MANIFEST = [
    pytest.param("veltoup", SUN8I, FIRMWARE, "INFO No upgrade required", id="veltoup"),
    pytest.param("dako", BCM, "9.9.9", "INFO An upgrade is required.", id="dako"),
]


@pytest.mark.parametrize("program, board, offered, ending", ENDS_AFTER_THE_MANIFEST)
def test_flood_leaves_the_peak_memory_of_a_plain_run(sandbox, program, board, offered, ending):
    answer = ok(manifest(ver=offered))
    peaks = {}
    for name, answers in (("plain", [answer]),
                          ("after a flood", [Answer(flood=FLOOD, announce=False), answer])):
        fx.install(sandbox, hardware=board)
        fx.serve(sandbox, *answers)
        result, peaks[name] = run_measured(sandbox, program, timeout=30)
        assert result.status == 0 and ending in result.stdout, result.describe()
    assert_floods_cut(result, 1)
    assert peaks["after a flood"] - peaks["plain"] < PEAK_GROWTH_KIB, peaks
