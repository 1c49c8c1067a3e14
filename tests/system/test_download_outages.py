"""A download through an outage of the link, within one run: the connection black-holed (every
packet vanishes, no reset), the link down for a minute, and a server that stays away until the
run gives up, after which the next run resumes the part kept. The outages are nftables rules
in the sandbox's own network namespace. These cases wait out real time (30 s to a few
minutes), so the file carries the CTest label long.
"""

from __future__ import annotations

from tests.harness import download_link
from tests.harness.download_link import MIB, PAST_3_MIB, SAVE_FILE
from tests.harness.sandbox import Action, ProgramRun

PACKAGE_PORT = 8081
TABLE = "outage"
# Every packet to and from the package server vanishes; loopback traffic passes the output hook
# once in each direction.
DROP = [f"add table inet {TABLE}",
        f"add chain inet {TABLE} out {{ type filter hook output priority 0; policy accept; }}",
        f"add rule inet {TABLE} out tcp dport {PACKAGE_PORT} drop",
        f"add rule inet {TABLE} out tcp sport {PACKAGE_PORT} drop"]
LIFT = f"delete table inet {TABLE}"


def nft(*commands: str) -> list[str]:
    return ["nft", "; ".join(commands)]


def test_black_holed_connection_is_found_and_resumed_in_the_same_run(sandbox):
    body, files = download_link.package(10, seed=11)
    download_link.offer(sandbox, body, rate=2 * MIB)
    result = sandbox.run("veltoup", timeout=90, during=[
        Action.command(nft(*DROP), when=PAST_3_MIB),
        # Lifted once the run has given up on the dead connection, for the next one.
        Action.command(nft(LIFT), when=r"WARN Download interrupted"),
    ])
    download_link.assert_installed(sandbox, result, files)
    black_hole, found = result.during
    silent = found["begun"] - black_hole["ended"]
    assert silent <= 32, f"{silent:.1f}s before the dead connection was given up"
    (error, kept, _), = download_link.interruptions(result)
    assert kept >= 3_100_000 and "Connection timed out" in error, result.describe()
    gets = [r for r in download_link.package_answers(result) if r["method"] == "GET"]
    assert [r["range"] for r in gets] == [None, f"bytes={kept}-"], gets
    print(f"found after {silent:.1f}s; {download_link.figures(result)}")


def test_link_down_for_a_minute_installs_in_the_same_run(sandbox):
    body, files = download_link.package(10, seed=12)
    download_link.offer(sandbox, body, rate=2 * MIB)
    # The link comes back 60 s after it went; the command returns at once.
    down = f"nft '{'; '.join(DROP)}' && (sleep 60; nft '{LIFT}') >/dev/null 2>&1 &"
    result = sandbox.run("veltoup", timeout=150,
                         during=[Action.command(["sh", "-c", down], when=PAST_3_MIB)])
    download_link.assert_installed(sandbox, result, files)
    assert result.elapsed >= 60, result.describe()
    assert download_link.interruptions(result), result.describe()
    print(download_link.figures(result))


def test_link_that_keeps_failing_ends_the_run_in_its_bound_and_the_next_run_resumes(sandbox):
    body, files = download_link.package(6, seed=13)
    download_link.offer(sandbox, body, rate=2 * MIB)
    first, second = sandbox.run_series([
        # The server goes away after 3 MiB: every later try is refused.
        ProgramRun("veltoup", timeout=240, during=[Action.stop("package-server", when=PAST_3_MIB)]),
        ProgramRun("veltoup", timeout=60, during=[Action.start("package-server")]),
    ])
    assert not first.timed_out, first.describe()
    assert "(given up: 8 tries in a row without a new byte)\n" in first.stdout, first.describe()
    assert "] ERR! Error downloading file : " in first.stdout, first.describe()
    warned = download_link.interruptions(first)
    # The try cut by the server's end, then seven refused ones; the eighth ends the run.
    assert len(warned) == 8, first.describe()
    assert all(download_link.seconds(pause) <= 60 for _, _, pause in warned), warned
    kept = warned[-1][1]
    assert kept >= 3_100_000
    download_link.assert_installed(sandbox, second, files)
    resumed = [(r["method"], r["range"]) for r in download_link.package_answers(second)
               if r["time"] >= download_link.package_answers(second)[-1]["time"] - 30]
    assert ("GET", f"bytes={kept}-") in resumed, resumed
    assert not sandbox.host_path(SAVE_FILE).exists()
    print(f"first run {first.elapsed:.1f}s, {len(warned)} interruptions; second run "
          f"{second.elapsed:.1f}s; {download_link.figures(second)}")
