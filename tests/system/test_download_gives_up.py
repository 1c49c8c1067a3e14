"""A download whose server stays away ends the run once no new byte has come for 10 minutes,
keeping the part it has; the next run resumes it. The case waits out the bound in real time
(about 11 minutes), so the file carries the CTest labels long and full: ./dev test --full runs
it, ./dev test leaves it out.
"""

from __future__ import annotations

from tests.harness import download_link
from tests.harness.download_link import MIB, PAST_3_MIB, SAVE_FILE
from tests.harness.sandbox import Action, ProgramRun

WITHOUT_A_BYTE = 600
LONGEST_PAUSE = 60


def test_link_that_keeps_failing_ends_the_run_in_its_bound_and_the_next_run_resumes(sandbox):
    body, files = download_link.package(6, seed=13)
    download_link.offer(sandbox, body, rate=2 * MIB)
    first, second = sandbox.run_series([
        # The server goes away after 3 MiB: every later try is refused.
        ProgramRun("veltoup", timeout=WITHOUT_A_BYTE + 2 * LONGEST_PAUSE + 60,
                   during=[Action.stop("package-server", when=PAST_3_MIB)]),
        ProgramRun("veltoup", timeout=60, during=[Action.start("package-server")]),
    ])
    assert not first.timed_out, first.describe()
    assert "(given up: no new byte for 10m0s)\n" in first.stdout, first.describe()
    assert "] ERR! Error downloading file : " in first.stdout, first.describe()
    warned = download_link.interruptions(first)
    # The try cut by the server's end, then refused ones until the bound has passed.
    pauses = [download_link.seconds(pause) for _, _, pause in warned]
    assert all(pause <= LONGEST_PAUSE for pause in pauses), warned
    assert WITHOUT_A_BYTE <= first.elapsed <= WITHOUT_A_BYTE + LONGEST_PAUSE + 30, first.describe()
    assert sum(pauses) >= WITHOUT_A_BYTE - 10, warned
    kept = warned[-1][1]
    assert kept >= 3_100_000
    download_link.assert_installed(sandbox, second, files)
    resumed = [(r["method"], r["range"]) for r in download_link.package_answers(second)
               if r["time"] >= download_link.package_answers(second)[-1]["time"] - 30]
    assert ("GET", f"bytes={kept}-") in resumed, resumed
    assert not sandbox.host_path(SAVE_FILE).exists()
    print(f"first run {first.elapsed:.1f}s, {len(warned)} interruptions (pauses "
          f"{sum(pauses):.0f}s in all); second run {second.elapsed:.1f}s; {download_link.figures(second)}")
