#include "archive/tar_writer.hpp"

#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "archive/entry_times.hpp"
#include "util/retry_after_signal.hpp"

namespace velto {
namespace {

constexpr std::size_t kPieceSize = 64 * 1024;

struct EntryDeleter {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};
using Entry = std::unique_ptr<archive_entry, EntryDeleter>;

// Call it straight after the failed step, since the handle keeps only its latest error. The text
// may be null, hence the fallback.
Error archiveError(archive* handle, std::string_view step) {
  const char* text = archive_error_string(handle);
  return Error{fmt::format("{}: {}", step, text != nullptr ? text : "unknown libarchive error")};
}

// Builds the header fields common to files and directories. The name is copied, so the entry
// doesn't depend on the caller's string. The mask drops setuid, setgid and sticky bits: 04755
// becomes 0755.
Result<Entry> newEntry(const std::string& name, mode_t type, const EntryAttributes& attributes) {
  Entry entry(archive_entry_new());
  if (!entry) return Error{"archive_entry_new failed"};
  archive_entry_copy_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), type);
  archive_entry_set_perm(entry.get(), attributes.mode & 0777);
  // libarchive's time_t may be narrower than ours: the setter lives where it is built alike.
  if (Status timed = setEntryModificationTime(entry.get(), EntryTime{attributes.mtime, 0});
      !timed) {
    return timed.error().context(name);
  }
  archive_entry_set_uid(entry.get(), attributes.uid);
  archive_entry_set_gid(entry.get(), attributes.gid);
  return entry;
}

}  // namespace

Result<TarWriter> TarWriter::open(const UniqueFd& file, const std::string& path,
                                  Compression compression) {
  ArchiveWrite handle(archive_write_new());
  if (!handle) return Error{"archive_write_new failed"};
  archive* a = handle.get();
  if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK) {
    return archiveError(a, "pax format");
  }
  if (compression == Compression::kGzip) {
    // The gzip header would otherwise carry the time of writing.
    if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
        archive_write_set_filter_option(a, "gzip", "timestamp", nullptr) != ARCHIVE_OK) {
      return archiveError(a, "gzip compressor");
    }
  } else {
    // One thread: a multi-threaded xz stream is cut into blocks that depend on the thread count.
    if (archive_write_add_filter_xz(a) != ARCHIVE_OK ||
        archive_write_set_filter_option(a, "xz", "threads", "1") != ARCHIVE_OK) {
      return archiveError(a, "xz compressor");
    }
  }
  // libarchive doesn't close a descriptor opened this way, so the file stays the caller's. Format
  // and filter must be set before this call.
  if (archive_write_open_fd(a, file.get()) != ARCHIVE_OK) {
    return archiveError(a, fmt::format("write {}", path));
  }
  return TarWriter(std::move(handle));
}

Status TarWriter::addDirectory(const std::string& name, const EntryAttributes& attributes) {
  VELTO_TRY_ASSIGN(const Entry entry, newEntry(name, AE_IFDIR, attributes));
  if (archive_write_header(handle_.get(), entry.get()) != ARCHIVE_OK) {
    return archiveError(handle_.get(), name);
  }
  return {};
}

Status TarWriter::addFile(const std::string& name, const EntryAttributes& attributes,
                          const UniqueFd& source, const std::string& sourcePath,
                          std::uint64_t size) {
  VELTO_TRY_ASSIGN(const Entry entry, newEntry(name, AE_IFREG, attributes));
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  if (archive_write_header(handle_.get(), entry.get()) != ARCHIVE_OK) {
    return archiveError(handle_.get(), name);
  }
  std::vector<char> piece(kPieceSize);
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t got =
        retryAfterSignal([&] { return ::read(source.get(), piece.data(), piece.size()); });
    if (got < 0) return systemError("read", sourcePath, errno);
    if (got == 0) break;
    copied += static_cast<std::uint64_t>(got);
    // The header already promised size bytes; a file that grew cannot fit.
    if (copied > size) break;
    if (archive_write_data(handle_.get(), piece.data(), static_cast<std::size_t>(got)) != got) {
      return archiveError(handle_.get(), name);
    }
  }
  if (copied != size) {
    return Error{
        fmt::format("{} changed while it was packed: {} bytes expected", sourcePath, size)};
  }
  return {};
}

Status TarWriter::finish() {
  // Closing explicitly brings out errors from the last flush; the deleter drops the result of its
  // own call.
  if (archive_write_close(handle_.get()) != ARCHIVE_OK) {
    return archiveError(handle_.get(), "end of archive");
  }
  return {};
}

}  // namespace velto
