#include "archive/archive_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velto {

struct ArchiveSource {
  int fd;
  std::string path;
  std::int64_t offset = 0;
  std::vector<char> piece;
};

namespace {

constexpr std::size_t kPieceSize = 64 * 1024;

std::unique_ptr<ArchiveSource> makeSource(const UniqueFd& file, const std::string& path) {
  return std::make_unique<ArchiveSource>(
      ArchiveSource{file.get(), path, 0, std::vector<char>(kPieceSize)});
}

// libarchive's read callback: the next piece of the file, 0 at its end, -1 on failure. pread
// keeps each reader's position its own, so a second reader can start over at the beginning.
la_ssize_t readPiece(archive* handle, void* client, const void** piece) {
  auto* source = static_cast<ArchiveSource*>(client);
  for (;;) {
    const ssize_t got = ::pread(source->fd, source->piece.data(), source->piece.size(),
                                static_cast<off_t>(source->offset));
    if (got >= 0) {
      source->offset += got;
      *piece = source->piece.data();
      return got;
    }
    if (errno == EINTR) continue;
    const int error = errno;
    archive_set_error(handle, error, "read %s: %s", source->path.c_str(), errnoText(error).c_str());
    return -1;
  }
}

Error archiveError(archive* handle) {
  const char* text = archive_error_string(handle);
  return Error{text != nullptr ? text : "unknown libarchive error"};
}

Result<ArchiveRead> newReadHandle() {
  ArchiveRead handle(archive_read_new());
  if (!handle) return Error{"archive_read_new failed"};
  return handle;
}

// A header warning that leaves the entry as its writer meant it: a name that cannot be
// converted to the locale is used as its bytes stand. Every other warning on a header (a
// malformed pax extended header above all) means the reader guessed at a damaged archive.
bool harmlessHeaderWarning(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr && std::strstr(text, "can't be converted") != nullptr;
}

int filterCode(Compression compression) {
  return compression == Compression::kGzip ? ARCHIVE_FILTER_GZIP : ARCHIVE_FILTER_XZ;
}

}  // namespace

Status checkCompressionHeader(const UniqueFd& file, const std::string& path,
                              Compression compression) {
  const std::unique_ptr<ArchiveSource> source = makeSource(file, path);
  Result<ArchiveRead> made = newReadHandle();
  if (!made) return made.error();
  archive* handle = made.value().get();

  // A forced decompressor does not check the header (gzip's yields an empty stream for any
  // other content), so libarchive's bidder judges it here. The raw and empty formats accept
  // whatever comes out, so opening fails only when the file cannot be read.
  const int support = compression == Compression::kGzip ? archive_read_support_filter_gzip(handle)
                                                        : archive_read_support_filter_xz(handle);
  if (support < ARCHIVE_WARN || archive_read_support_format_raw(handle) != ARCHIVE_OK ||
      archive_read_support_format_empty(handle) != ARCHIVE_OK) {
    return archiveError(handle);
  }
  if (archive_read_open(handle, source.get(), nullptr, readPiece, nullptr) < ARCHIVE_WARN) {
    return archiveError(handle);
  }
  // The last filter is the file itself; the one before it decodes the file's bytes.
  const int filters = archive_filter_count(handle);
  if (filters >= 2 && archive_filter_code(handle, filters - 2) == filterCode(compression)) {
    return {};
  }
  return Error{fmt::format("not in {} format: stream header missing or broken",
                           compression == Compression::kGzip ? "gzip" : "xz")};
}

TarReader::TarReader(std::unique_ptr<ArchiveSource> source, ArchiveRead handle)
    : source_(std::move(source)), handle_(std::move(handle)) {}
TarReader::TarReader(TarReader&& other) noexcept = default;
TarReader& TarReader::operator=(TarReader&& other) noexcept = default;
TarReader::~TarReader() = default;

Result<TarReader> TarReader::open(const UniqueFd& file, const std::string& path,
                                  Compression compression) {
  std::unique_ptr<ArchiveSource> source = makeSource(file, path);
  Result<ArchiveRead> made = newReadHandle();
  if (!made) return made.error();
  archive* handle = made.value().get();

  // Forced rather than bid for: exactly one layer of this compression, whatever it holds.
  if (archive_read_append_filter(handle, filterCode(compression)) != ARCHIVE_OK ||
      archive_read_support_format_tar(handle) != ARCHIVE_OK) {
    return archiveError(handle);
  }
  if (archive_read_open(handle, source.get(), nullptr, readPiece, nullptr) < ARCHIVE_WARN) {
    return archiveError(handle);
  }
  return TarReader(std::move(source), std::move(made).value());
}

Result<archive_entry*> TarReader::nextEntry() {
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(handle_.get(), &entry);
  if (status == ARCHIVE_EOF) return Result<archive_entry*>(nullptr);
  if (status == ARCHIVE_WARN && !harmlessHeaderWarning(handle_.get())) {
    return Error{"damaged header: " + archiveError(handle_.get()).message};
  }
  // ARCHIVE_RETRY, a damaged header, comes with no usable entry.
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return archiveError(handle_.get());
  return entry;
}

Result<std::optional<DataBlock>> TarReader::nextDataBlock() {
  const void* data = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  const int status = archive_read_data_block(handle_.get(), &data, &size, &offset);
  if (status == ARCHIVE_EOF) return std::optional<DataBlock>();
  if (status != ARCHIVE_OK) return archiveError(handle_.get());
  return std::optional<DataBlock>(DataBlock{data, size, offset});
}

}  // namespace velto
