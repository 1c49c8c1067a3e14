"""A download through an outage of the link, within one run: the connection black-holed (every
packet vanishes, no reset), the link down for a minute, and a minute of connections that fail
at once (reset or refused: a firewall that rejects, a server stopped). The outages are
nftables rules in the sandbox's own network namespace, or the package server stopped and
started again. These cases wait out real time (30 s to a few minutes), so the file carries the
CTest label long.
"""

from __future__ import annotations

import pytest

from tests.harness import download_link
from tests.harness.download_link import MIB, PAST_3_MIB
from tests.harness.sandbox import Action

PACKAGE_PORT = 8081
TABLE = "outage"


def outage(verdict: str, *, resets_pass: bool = False) -> list[str]:
    """The nftables commands that give every packet to and from the package server this
    verdict; loopback traffic passes the output hook once in each direction. With
    `resets_pass`, resets are let through: those the verdict itself sends."""
    chain = f"inet {TABLE} out"
    return [f"add table inet {TABLE}",
            f"add chain {chain} {{ type filter hook output priority 0; policy accept; }}",
            *([f"add rule {chain} tcp flags & rst == rst accept"] if resets_pass else []),
            f"add rule {chain} tcp dport {PACKAGE_PORT} {verdict}",
            f"add rule {chain} tcp sport {PACKAGE_PORT} {verdict}"]


# Every packet vanishes.
DROP = outage("drop")
# Every packet is answered with a reset: a connection open is reset at its next packet (the
# client's next keep-alive probe at the latest), a new one refused at once.
REJECT = outage("reject with tcp reset", resets_pass=True)
LIFT = f"delete table inet {TABLE}"


def for_a_minute(commands: list[str]) -> list[str]:
    """A command that puts the rules in place and lifts them 60 s later; it returns at once."""
    return ["sh", "-c", f"nft '{'; '.join(commands)}' && (sleep 60; nft '{LIFT}') >/dev/null 2>&1 &"]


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
    result = sandbox.run("veltoup", timeout=150,
                         during=[Action.command(for_a_minute(DROP), when=PAST_3_MIB)])
    download_link.assert_installed(sandbox, result, files)
    assert result.elapsed >= 60, result.describe()
    assert download_link.interruptions(result), result.describe()
    print(download_link.figures(result))


@pytest.mark.parametrize("failing", ["rejected", "server-stopped"])
def test_a_minute_of_failing_connections_installs_in_the_same_run(sandbox, failing):
    body, files = download_link.package(10, seed=14)
    download_link.offer(sandbox, body, rate=2 * MIB)
    if failing == "rejected":
        during = [Action.command(for_a_minute(REJECT), when=PAST_3_MIB)]
    else:
        # Three steps of 20 s: a step's command may take at most 30 s.
        during = [Action.stop("package-server", when=PAST_3_MIB),
                  *[Action.command(["sleep", "20"])] * 3, Action.start("package-server")]
    result = sandbox.run("veltoup", timeout=200, during=during)
    download_link.assert_installed(sandbox, result, files)
    assert result.elapsed >= 60, result.describe()
    warned = download_link.interruptions(result)
    # Each try of the minute fails within milliseconds; they span it as its pauses grow.
    assert len(warned) >= 3, result.describe()
    assert all(download_link.seconds(pause) <= 60 for _, _, pause in warned), warned
    kept = [kept for _, kept, _ in warned]
    assert kept == sorted(kept) and kept[0] >= 3_100_000, warned
    gets = [r for r in download_link.package_answers(result) if r["method"] == "GET"]
    assert gets[-1]["range"] == f"bytes={kept[-1]}-", gets
    print(f"{failing}: pauses {', '.join(pause for _, _, pause in warned)}; {download_link.figures(result)}")
