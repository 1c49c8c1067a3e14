// Built with the time size of the libarchive we link (VELTO_LIBRARY_TIME_BITS), not ours.
#include "archive/entry_times.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace velto {
namespace {

static_assert(sizeof(std::time_t) * 8 == VELTO_LIBRARY_TIME_BITS,
              "entry_times.cpp must be built with the library's time_t");

// A negative time from a 32-bit library is far more likely a time past 2038 that wrapped
// than one before 1970, and setting it would date the file 1901..1969: it counts as unknown.
std::optional<EntryTime> fromLibrary(std::time_t seconds, long nanoseconds) {
  if (sizeof(std::time_t) < 8 && seconds < 0) return std::nullopt;
  return EntryTime{static_cast<std::int64_t>(seconds), static_cast<std::int32_t>(nanoseconds)};
}

Status checkFits(EntryTime time) {
  if (time.seconds < std::numeric_limits<std::time_t>::min() ||
      time.seconds > std::numeric_limits<std::time_t>::max()) {
    return Error{fmt::format("time {} is out of the range of libarchive's {}-bit time_t",
                             time.seconds, sizeof(std::time_t) * 8)};
  }
  return {};
}

}  // namespace

std::optional<EntryTime> entryAccessTime(archive_entry* entry) {
  if (archive_entry_atime_is_set(entry) == 0) return std::nullopt;
  return fromLibrary(archive_entry_atime(entry), archive_entry_atime_nsec(entry));
}

std::optional<EntryTime> entryModificationTime(archive_entry* entry) {
  if (archive_entry_mtime_is_set(entry) == 0) return std::nullopt;
  return fromLibrary(archive_entry_mtime(entry), archive_entry_mtime_nsec(entry));
}

Status setEntryAccessTime(archive_entry* entry, EntryTime time) {
  VELTO_TRY(checkFits(time));
  archive_entry_set_atime(entry, static_cast<std::time_t>(time.seconds), time.nanoseconds);
  return {};
}

Status setEntryModificationTime(archive_entry* entry, EntryTime time) {
  VELTO_TRY(checkFits(time));
  archive_entry_set_mtime(entry, static_cast<std::time_t>(time.seconds), time.nanoseconds);
  return {};
}

}  // namespace velto
