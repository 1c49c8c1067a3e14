"""A download that breaks within one run is tried again from the bytes on disk: a link cut
every 2 MiB, a server that answers a range with a part shorter than the rest of the file, a
server that sheds load with 503 and Retry-After, a package replaced between two runs or between
a run's HEAD and its range GET (never spliced), and the read-only window of a Broadcom board
kept short during a long pause. Each case installs the update and checks that the digest
covered exactly the file's bytes.
"""

from __future__ import annotations

from pathlib import Path

import pytest

from tests.harness import download_link
from tests.harness import update_fixtures as fx
from tests.harness.download_link import MIB, NAME
from tests.harness.sandbox import Action, ProgramRun
from tests.harness.update_fixtures import BCM, manifest, ok

REPUBLISHED = 1_800_000_000


def test_link_cut_every_2_mib_installs_in_one_run(sandbox):
    body, files = download_link.package(10, seed=1)
    download_link.offer(sandbox, body, cut_every=2 * MIB)
    result = sandbox.run("veltoup", timeout=60)
    download_link.assert_installed(sandbox, result, files)
    answers = download_link.package_answers(result)
    gets = [r for r in answers if r["method"] == "GET"]
    # Every cut is followed by a HEAD and a GET from the bytes kept.
    assert [r["range"] for r in gets] == [None] + [
        f"bytes={n * 2 * MIB}-" for n in range(1, len(gets))], answers
    assert len(gets) == -(-len(body) // (2 * MIB))
    assert [kept for _, kept, _ in download_link.interruptions(result)] == [
        n * 2 * MIB for n in range(1, len(gets))], result.describe()
    assert download_link.delivered(result) <= 1.01 * len(body), download_link.figures(result)
    print(download_link.figures(result))


def test_parts_that_end_before_the_file_are_followed_to_its_end_in_one_run(sandbox):
    body, files = download_link.package(3, seed=6)
    download_link.offer(sandbox, body, part_cap=MIB)
    sandbox.write(download_link.SAVE_FILE, body[:MIB])  # the part an earlier run kept
    result = sandbox.run("veltoup", timeout=60)
    download_link.assert_installed(sandbox, result, files)
    gets = [r for r in download_link.package_answers(result) if r["method"] == "GET"]
    assert [(r["range"], r["status"]) for r in gets] == [
        (f"bytes={n * MIB}-", 206) for n in range(1, 4)], gets
    # Each part is a break to resume from at once: it brought more than 64 KiB.
    assert [(kept, pause) for _, kept, pause in download_link.interruptions(result)] == [
        (2 * MIB, "0s"), (3 * MIB, "0s")], result.describe()
    assert download_link.delivered(result) == len(body) - MIB, download_link.figures(result)
    print(download_link.figures(result))


def test_busy_server_is_waited_for_as_retry_after_asks(sandbox):
    body, files = download_link.package(0.5, seed=2)
    download_link.offer(sandbox, body, busy={"count": 2, "status": 503, "retry_after": "4"})
    result = sandbox.run("veltoup", timeout=60)
    download_link.assert_installed(sandbox, result, files)
    answers = download_link.package_answers(result)
    assert [(r["method"], r["status"]) for r in answers] == [
        ("GET", 503), ("GET", 503), ("GET", 200)], answers
    for earlier, later in zip(answers, answers[1:]):
        assert later["time"] - earlier["time"] >= 4, answers
    warned = download_link.interruptions(result)
    assert [error for error, _, _ in warned] == [
        f"GET {fx.PACKAGE_URL}{NAME}: 503 Service Unavailable"] * 2, result.describe()
    assert all(download_link.seconds(pause) >= 4 for _, _, pause in warned), warned
    print(download_link.figures(result))


@pytest.mark.parametrize("replaced", ["between-the-runs", "between-the-head-and-the-get"])
def test_package_replaced_after_a_part_was_kept_is_fetched_whole(sandbox, replaced):
    old, _ = download_link.package(3, seed=3)
    new, new_files = download_link.package(3, seed=4)
    staged = Path(sandbox.directory) / "next" / NAME
    staged.parent.mkdir()
    staged.write_bytes(new)
    served = Path(sandbox.directory) / "package-server" / "root" / "pkg" / NAME
    # Published anew under the same name, with another time and so another ETag.
    republish = [["cp", str(staged), str(served)], ["touch", "-d", f"@{REPUBLISHED}", str(served)]]
    if replaced == "between-the-runs":
        download_link.offer(sandbox, old, rate=MIB)
        setup = republish
    else:
        # The second run's HEAD still finds the old file and its ETag; its range GET, whose
        # If-Range names that ETag, finds the new one.
        download_link.offer(sandbox, old, rate=MIB,
                   replaced_after_head={"source": str(staged), "modified": REPUBLISHED})
        setup = []
    # The second run's manifest names the new package's digest.
    fx.serve(sandbox, ok(manifest(workdir=download_link.WORKDIR, url=fx.PACKAGE_URL, downfile=NAME,
                                  checksum=download_link.sha256(old))),
             ok(manifest(workdir=download_link.WORKDIR, url=fx.PACKAGE_URL, downfile=NAME,
                         checksum=download_link.sha256(new))))
    first, second = sandbox.run_series([
        # Killed part-way: the part and its validator stay.
        ProgramRun("veltoup", timeout=60,
                   during=[Action.kill(when=r"Transferred 00(1[1-9]|[2-9]\d)\d{5} bytes")]),
        ProgramRun("veltoup", timeout=60, setup=setup),
    ])
    assert first.status == -9, first.describe()
    download_link.assert_installed(sandbox, second, new_files)
    answers = download_link.package_answers(second)
    kept = answers[0]
    assert kept["method"] == "GET" and kept["range"] is None, answers
    resumed = [(r["method"], r["range"], r["if_range"], r["status"]) for r in answers[1:]]
    if replaced == "between-the-runs":
        # The HEAD shows another validator: no range is asked for.
        assert resumed == [("HEAD", None, None, 200), ("GET", None, None, 200)], answers
    else:
        (head, get) = resumed
        assert head == ("HEAD", None, None, 200), answers
        # The If-Range no longer matches: the whole new file comes with 200, not a part.
        assert get[0] == "GET" and get[1].startswith("bytes=") and get[2] and get[3] == 200, answers
    # The first run's kept bytes were not taken up.
    assert download_link.delivered(second) >= len(new), download_link.figures(second)
    print(download_link.figures(second))


def mounts(result) -> list[tuple[str, str]]:
    return [(call[3], call[4]) for call in result.calls() if call[:3] == ["sudo", "mount", "-o"]]


def test_long_pause_on_a_read_only_board_is_spent_read_only(sandbox):
    body, files = download_link.package(0.5, seed=5)
    download_link.offer(sandbox, body, hardware=BCM, busy={"count": 1, "status": 503, "retry_after": "12"})
    result = sandbox.run("veltoup", timeout=60)
    download_link.assert_installed(sandbox, result, files)
    writable = [("remount,rw", "/"), ("remount,rw", "/boot")]
    read_only = [("remount,ro", "/"), ("remount,ro", "/boot")]
    assert mounts(result) == writable + read_only + writable + read_only, result.calls()
    answers = download_link.package_answers(result)
    assert answers[1]["time"] - answers[0]["time"] >= 12, answers
    print(download_link.figures(result))
