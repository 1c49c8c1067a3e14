#pragma once

#include <archive_entry.h>

#include <cstdint>
#include <optional>

#include "util/error.hpp"

namespace velto {

// libarchive's entry times carry the library's own time_t, which on a 32-bit device may be
// narrower than ours. Every call that passes one lives in entry_times.cpp, built with the
// library's time size; the rest of our code sees only these fixed-width values.

// A point in time as seconds and nanoseconds since the epoch.
struct EntryTime {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
};

// The entry's access or modification time, or nullopt when the header carries none or the
// library cannot represent it (a 32-bit library wraps a time past 2038 to a negative one).
std::optional<EntryTime> entryAccessTime(archive_entry* entry);
std::optional<EntryTime> entryModificationTime(archive_entry* entry);

// Sets the entry's access or modification time (to write archives); fails when the library's
// time_t cannot hold it.
Status setEntryAccessTime(archive_entry* entry, EntryTime time);
Status setEntryModificationTime(archive_entry* entry, EntryTime time);

}  // namespace velto
