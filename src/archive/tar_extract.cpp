#include "archive/tar_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "archive/archive_reader.hpp"
#include "archive/entry_rules.hpp"
#include "archive/entry_times.hpp"
#include "util/file_system.hpp"
#include "util/file_text.hpp"
#include "util/path_clean.hpp"
#include "util/retry_after_signal.hpp"

namespace velto {
namespace {

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit, also on the 32-bit device");

// The type flag the entry's tar header carries, for an entry that is neither a regular file
// nor a directory. libarchive gives the kind of file, not the byte, and reads every other
// flag as one of these kinds or as a regular file.
int tarTypeFlag(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return '1';
  const mode_t type = archive_entry_filetype(entry);
  if (type == AE_IFLNK) return '2';
  if (type == AE_IFCHR) return '3';
  if (type == AE_IFBLK) return '4';
  if (type == AE_IFIFO) return '6';
  return '0';
}

Status writeAt(int fd, const std::string& path, const DataBlock& block) {
  const char* data = static_cast<const char*>(block.data);
  std::size_t left = block.size;
  off_t offset = block.offset;
  while (left > 0) {
    const ssize_t written = retryAfterSignal([&] { return ::pwrite(fd, data, left, offset); });
    if (written < 0) return systemError("write", path, errno);
    data += written;
    left -= static_cast<std::size_t>(written);
    offset += written;
  }
  return {};
}

// Copies the current entry's content into fd, block by block, each at its own offset. Only a
// sparse entry may be longer than its data: its size then comes from its sparse map. Any
// other entry holds exactly its content, whatever size its header claims elsewhere (some
// writers leave a stale old GNU "real size" in a plain entry).
Status copyContent(TarReader& reader, int fd, const std::string& path, archive_entry* entry) {
  std::int64_t end = 0;
  for (;;) {
    VELTO_TRY_ASSIGN(const std::optional<DataBlock> block, reader.nextDataBlock());
    if (!block) break;
    if (Status written = writeAt(fd, path, *block); !written) return written;
    end = std::max(end, block->offset + static_cast<std::int64_t>(block->size));
  }
  // A sparse entry may end in a hole, which no block covers.
  const std::int64_t size = archive_entry_size(entry);
  if (archive_entry_sparse_count(entry) > 0 && end < size &&
      ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return systemError("truncate", path, errno);
  }
  return {};
}

timespec asTimespec(std::optional<EntryTime> time) {
  if (!time) return timespec{0, UTIME_OMIT};
  return timespec{static_cast<std::time_t>(time->seconds), time->nanoseconds};
}

// The header's access and modification times; one the entry does not carry, or that the
// library cannot give, stays as it is.
Status setTimes(int fd, const std::string& path, archive_entry* entry) {
  const timespec times[2] = {asTimespec(entryAccessTime(entry)),
                             asTimespec(entryModificationTime(entry))};
  if (::futimens(fd, times) != 0) return systemError("utimes", path, errno);
  return {};
}

// One extraction: the walk through the archive's entries.
class Extraction {
 public:
  Extraction(Compression compression, const std::string& targetDir, ExtractionEvents& events)
      : compression_(compression), targetDir_(targetDir), events_(events) {}

  Status run(const std::string& archivePath) {
    Result<UniqueFd> file = openForReading(archivePath);
    if (!file) return file.error().context("error opening file");
    if (Status header = checkCompressionHeader(file.value(), archivePath, compression_); !header) {
      return header.error().context(headerFailure());
    }
    Result<TarReader> reader = TarReader::open(file.value(), archivePath, compression_);
    if (!reader) return readFailure(reader.error());

    for (;;) {
      Result<archive_entry*> entry = reader.value().nextEntry();
      if (!entry) return readFailure(entry.error());
      if (entry.value() == nullptr) return {};
      if (Status done = extractEntry(reader.value(), entry.value()); !done) return done;
    }
  }

 private:
  static Error readFailure(const Error& error) {
    return error.context("error reading tar archive");
  }

  const char* headerFailure() const {
    return compression_ == Compression::kGzip ? "error creating gzip reader"
                                              : "error creating xz reader";
  }

  Status extractEntry(TarReader& reader, archive_entry* entry) {
    const EntryKind kind = entryKind(entry);
    if (kind == EntryKind::kOther) {
      events_.entrySkipped(tarTypeFlag(entry));
      return {};
    }
    const char* nameText = archive_entry_pathname(entry);
    const std::string_view name = nameText != nullptr ? nameText : "";
    VELTO_TRY_ASSIGN(const std::string target, entryTarget(targetDir_, name));
    const auto mode = static_cast<mode_t>(archive_entry_perm(entry) & 0777);
    if (kind == EntryKind::kDirectory) {
      if (Status made = makeDirectories(target, mode); !made) {
        return made.error().context("error creating directory");
      }
      return {};
    }
    return extractRegularFile(reader, entry, target, mode);
  }

  Status extractRegularFile(TarReader& reader, archive_entry* entry, const std::string& target,
                            mode_t mode) {
    events_.fileStarting(target);
    // An existing file is emptied and keeps its mode; the parent directory must exist.
    UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!file) return systemError("open", target, errno).context("error creating file");

    if (Status copied = copyContent(reader, file.get(), target, entry); !copied) {
      return copied.error().context("error writing file");
    }
    // Times and owner go through the descriptor, so they land on the file just written.
    if (Status timed = setTimes(file.get(), target, entry); !timed) {
      return timed.error().context("error setting file times");
    }
    if (::fchown(file.get(), static_cast<uid_t>(archive_entry_uid(entry)),
                 static_cast<gid_t>(archive_entry_gid(entry))) != 0) {
      events_.ownerNotSet(target, systemError("chown", target, errno));
    }
    // A failed close can mean lost data on some file systems.
    if (::close(file.release()) != 0) {
      return systemError("close", target, errno).context("error writing file");
    }

    events_.fileExtracted(target);
    return {};
  }

  Compression compression_;
  std::string targetDir_;
  ExtractionEvents& events_;
};

}  // namespace

Status extractTar(const std::string& archivePath, const std::string& targetDir,
                  Compression compression, ExtractionEvents& events) {
  return Extraction(compression, targetDir, events).run(archivePath);
}

}  // namespace velto
