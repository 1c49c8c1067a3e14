"""Fixtures the end-to-end suites share (tests/system and tests/package).

Each suite's own conftest.py supplies `journal_host`: the journal endpoint's host name the
programs under test were built with.
"""

from __future__ import annotations

from pathlib import Path

import pytest

# The harness's own assertions (device.parse_startup, fx.assert_lines, ...) explain a failure
# the way a test's do.
pytest.register_assert_rewrite("tests.harness")

from tests.harness.sandbox import LocalCA  # noqa: E402


@pytest.fixture(scope="session")
def local_ca(tmp_path_factory) -> LocalCA:
    """A certificate authority made for this session; the sandbox trusts it."""
    return LocalCA(tmp_path_factory.mktemp("ca"))


@pytest.fixture(scope="session")
def journal_tls(local_ca, journal_host, tmp_path_factory) -> tuple[Path, Path]:
    """The journal server's certificate and key, for the programs' journal host."""
    return local_ca.issue(journal_host, tmp_path_factory.mktemp("journal-tls"))
