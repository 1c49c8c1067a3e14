"""Reading a CMake build directory's cache: the values a build was configured with."""

from __future__ import annotations

from pathlib import Path


def values(build_dir: Path) -> dict[str, str]:
    """The variables of a build directory's CMakeCache.txt ({} when there is none)."""
    cache = build_dir / "CMakeCache.txt"
    found = {}
    if cache.exists():
        for line in cache.read_text().splitlines():
            name, sep, value = line.partition("=")
            if sep and ":" in name and not line.startswith(("#", "//")):
                found[name.split(":")[0]] = value
    return found
