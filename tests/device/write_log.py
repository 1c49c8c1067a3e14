"""A disk's recorded writes, as qemu's blklogwrites driver keeps them (the dm-log-writes format),
and the states a power cut can leave the disk in.

The log: a super block in its first sector (magic, version, entry count, the log's sector
size), then from the next sector on one entry after another, each a header sector (the disk
sector, the sector count, the flags, a data length that qemu leaves 0) followed by the data,
padded to whole log sectors. A flush is an entry with the FLUSH flag and no data.

The model of a disk with a volatile write cache: what a flush finished is on the medium;
between two flushes any of the writes issued may or may not have reached it, in any order.
So a crash state is the disk before the recording, every write before flush k, and a subset
of the writes between flush k and the next one. A write reaches the medium whole, unless torn
writes are asked for (then one write of an epoch may stop after any of its 512-byte sectors);
a write with FUA is on the medium when it completes (qemu offers the guest none, so none are
met).
"""

from __future__ import annotations

import itertools
import os
import random
import struct
from dataclasses import dataclass
from pathlib import Path

MAGIC = 0x6A736677736872
VERSION = 1
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
SUPER = struct.Struct("<QQQI")
ENTRY = struct.Struct("<QQQQ")
DISK_SECTOR = 512


class LogError(Exception):
    """The log cannot be read as a write log; the message says where."""


@dataclass(frozen=True)
class Entry:
    index: int
    sector: int  # in 512-byte sectors of the disk
    flags: int
    offset: int  # of the data in the log file
    length: int  # bytes of data

    @property
    def is_flush(self) -> bool:
        return bool(self.flags & FLUSH) and self.length == 0


def entry_count(log: Path) -> int:
    """The entry count of the log's super block (qemu updates it after each entry)."""
    with open(log, "rb") as f:
        head = f.read(SUPER.size)
    if len(head) < SUPER.size:
        return 0
    magic, _, count, _ = SUPER.unpack(head)
    return count if magic == MAGIC else 0


def read_entries(log: Path) -> list[Entry]:
    """Every entry of the log, in the order qemu wrote them."""
    size = log.stat().st_size
    with open(log, "rb") as f:
        magic, version, count, sector_size = SUPER.unpack(f.read(SUPER.size))
        if magic != MAGIC or version != VERSION:
            raise LogError(f"{log}: not a write log (magic {magic:#x}, version {version})")
        entries = []
        position = sector_size
        for index in range(count):
            f.seek(position)
            header = f.read(ENTRY.size)
            if len(header) < ENTRY.size:
                raise LogError(f"{log}: entry {index} of {count} cut off at byte {position}")
            sector, sectors, flags, data_len = ENTRY.unpack(header)
            if flags & DISCARD:
                # qemu logs a discard without its extent: no state could be built from it.
                raise LogError(f"{log}: entry {index} is a discard (the device must not offer it)")
            length = data_len or sectors * DISK_SECTOR
            data = position + sector_size
            if data + length > size:
                raise LogError(f"{log}: entry {index}'s data runs past the end of the log")
            entries.append(Entry(index, sector, flags, data, length))
            position = data + -(-length // sector_size) * sector_size
    return entries


def apply(disk: Path, log: Path, entries) -> None:
    """Writes the entries' data into the disk image, in the order given."""
    with open(log, "rb") as src:
        fd = os.open(disk, os.O_WRONLY)
        try:
            for entry in entries:
                if entry.length:
                    src.seek(entry.offset)
                    os.pwrite(fd, src.read(entry.length), entry.sector * DISK_SECTOR)
        finally:
            os.close(fd)


@dataclass(frozen=True)
class CrashState:
    """The disk after every entry before `prefix` (a flush's index + 1, or the window's start)
    and the writes `subset` of the epoch that follows; `flushes` is the number of the
    window's flushes the state keeps."""

    prefix: int
    subset: tuple[int, ...]
    flushes: int
    torn: tuple[int, int] | None = None  # (entry, bytes of it that reached the medium)

    def writes(self, entries: list[Entry], start: int) -> list[Entry]:
        """The entries to write over the disk at entry `start` to make this state."""
        chosen = entries[start:self.prefix] + [entries[i] for i in self.subset]
        if self.torn is not None:
            index, kept = self.torn
            whole = entries[index]
            chosen.append(Entry(whole.index, whole.sector, whole.flags, whole.offset, kept))
        return chosen

    def name(self) -> str:
        torn = f", entry {self.torn[0]} torn after {self.torn[1]} bytes" if self.torn else ""
        return f"flush {self.flushes} + {len(self.subset)} write(s) {list(self.subset)[:6]}{torn}"


@dataclass(frozen=True)
class Epoch:
    prefix: int  # entries before it are on the medium
    flushes: int
    writes: tuple[int, ...]  # the entry indices between this flush and the next


def epochs(entries: list[Entry], start: int, end: int) -> list[Epoch]:
    """The window [start, end) cut at its flushes: the first epoch begins at `start`."""
    found = []
    prefix, flushes, writes = start, 0, []
    for entry in entries[start:end]:
        if entry.is_flush:
            found.append(Epoch(prefix, flushes, tuple(writes)))
            prefix, flushes, writes = entry.index + 1, flushes + 1, []
        else:
            writes.append(entry.index)
    found.append(Epoch(prefix, flushes, tuple(writes)))
    return found


def subsets(writes: tuple[int, ...], rng: random.Random, every_up_to: int,
            sampled: int) -> list[tuple[int, ...]]:
    """Every subset when there are at most `every_up_to` writes; otherwise the empty set, each
    write alone, all but each and `sampled` random subsets. The whole set is the next epoch's
    empty set and is left to it."""
    n = len(writes)
    if n <= every_up_to:
        chosen = [c for size in range(n) for c in itertools.combinations(writes, size)]
    else:
        chosen = {()}
        chosen.update((w,) for w in writes)
        chosen.update(tuple(x for x in writes if x != w) for w in writes)
        while len(chosen) < 2 * n + 1 + sampled:
            chosen.add(tuple(w for w in writes if rng.random() < 0.5))
        chosen.discard(writes)
        chosen = sorted(chosen, key=lambda c: (len(c), c))
    return chosen


def crash_states(entries: list[Entry], start: int, end: int, rng: random.Random,
                 every_up_to: int = 10, sampled: int = 20, torn: bool = False
                 ) -> list[CrashState]:
    """Every state of the window [start, end) by the model above, the last being the window's
    end with every write in it. `torn` adds, for each write of more than one sector, the
    state where it alone of its epoch reached the medium, cut at a random 512-byte sector."""
    states = []
    for epoch in epochs(entries, start, end):
        # A write with FUA is on the medium once it completes: in every state after it.
        # (Kept as a whole at the epoch's start; the guest is offered no FUA, so none occur.)
        forced = tuple(i for i in epoch.writes if entries[i].flags & FUA)
        free = tuple(i for i in epoch.writes if i not in forced)
        for subset in subsets(free, rng, every_up_to, sampled):
            states.append(CrashState(epoch.prefix, tuple(sorted(forced + subset)),
                                     epoch.flushes))
        if torn:
            for index in free:
                sectors = entries[index].length // DISK_SECTOR
                if sectors > 1:
                    kept = rng.randrange(1, sectors) * DISK_SECTOR
                    states.append(CrashState(epoch.prefix, forced, epoch.flushes,
                                             (index, kept)))
    last = epochs(entries, start, end)[-1]
    states.append(CrashState(last.prefix, last.writes, last.flushes))
    return states
