"""The emulated link (link.py) does what the cases that use it rely on: the round trip and
the loss asked for, a bandwidth cap, changes while it runs, a black hole that stops the open
connections but not new ones, and a down that ends by itself.

The probe runs on the device's side against a far probe server; its figures are printed
(pytest -s shows them), so a run also measures what the link costs."""

from __future__ import annotations

import json

import pytest

from tests.harness import link
from tests.harness.sandbox import PYTHON, SERVERS, Server

PROBE_PORT = 7070
PROBE = [PYTHON, "-B", str(SERVERS / "link_probe.py")]
TO_FAR = ["--host", link.FAR_ADDRESS, "--port", str(PROBE_PORT)]


def probe(mode: str, *args: str, then: list[str] | None = None) -> list[str]:
    return [*PROBE, mode, *TO_FAR, *args, *(["--", *then] if then else [])]


def test_link_delays_loses_paces_black_holes_and_goes_down(sandbox):
    if sandbox.emulator:
        pytest.skip("the link is made of this machine's tools: the native suite measures it")
    link.attach(sandbox, rtt_ms=100, jitter_ms=20)
    sandbox.servers.append(link.far(Server("probe", [*PROBE, "serve", "--port",
                                                     str(PROBE_PORT)], PROBE_PORT)))
    steps = {
        "rtt 100±20": probe("rtt", "--count", "20"),
        "shape": link.shape(rtt_ms=20, jitter_ms=0, loss_percent=20),
        "loss 20% each way": probe("loss", "--count", "500"),
        "cap": link.shape(rtt_ms=0, loss_percent=0, bandwidth=200_000),
        "200 kB/s": probe("throughput", "--bytes", "400000"),
        "uncap": link.shape(no_bandwidth_cap=True),
        "ceiling": probe("throughput", "--bytes", str(64 << 20)),
        "black hole": probe("black-hole", then=link.black_hole()),
        "down 2 s": probe("down", "--seconds", "2", then=link.down(seconds=2)),
    }
    result = sandbox.run("/bin/true", setup=list(steps.values()), timeout=5)
    assert result.status == 0, result.describe()
    figures = {name: json.loads(outcome["stdout"]) for name, outcome in
               zip(steps, result.setup) if outcome["stdout"].strip()}
    for name, values in figures.items():
        print(f"{name}: {values}")

    rtt = figures["rtt 100±20"]
    # The upper bounds leave room for a busy machine's scheduling.
    assert 93 <= rtt["median_ms"] <= 110, rtt
    assert 78 <= rtt["min_ms"] and rtt["max_ms"] <= 140, rtt

    # Each way loses 20%, so a round trip loses 36%; 500 tries give about ±6.5% at 3 sigma.
    assert 0.28 <= figures["loss 20% each way"]["round_trip_loss"] <= 0.44, figures

    paced = figures["200 kB/s"]["bytes_per_second"]
    assert 150_000 <= paced <= 230_000, figures["200 kB/s"]
    # Far above what any case sends: the link never is the bottleneck by accident.
    assert figures["ceiling"]["bytes_per_second"] > 5_000_000, figures["ceiling"]

    assert figures["black hole"] == {"old_before": True, "old_after": False,
                                     "new_after": True}, figures["black hole"]

    gone = figures["down 2 s"]
    assert gone["connects_while_down"] is False, gone
    assert gone["back_after"] is not None and 1.9 <= gone["back_after"] <= 3.5, gone
    # Silence, not a reset: a connection held across a short down carries on.
    assert gone["held_connection_survives"] is True, gone
