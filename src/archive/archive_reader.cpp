#include "archive/archive_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive/pax_headers.hpp"
#include "util/retry_after_signal.hpp"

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
  const ssize_t got = retryAfterSignal([&] {
    return ::pread(source->fd, source->piece.data(), source->piece.size(),
                   static_cast<off_t>(source->offset));
  });
  if (got < 0) {
    const int error = errno;
    archive_set_error(handle, error, "read %s: %s", source->path.c_str(), errnoText(error).c_str());
    return -1;
  }
  source->offset += got;
  *piece = source->piece.data();
  return got;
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

// libarchive 3.6 reads a run of extended headers before one entry by recursion, each into one
// shared buffer, and parses that buffer once per header after the entry's own header is read.
// The first parse (of the last header) overwrites each record's "=" and line break with a zero
// byte, so every later parse finds a record without its line break and warns with this text,
// though the entry holds the last header's attributes whole. The headers' own records are
// checked instead.
constexpr std::string_view kReparseWarning = "Ignoring malformed pax extended attribute";
// More header bytes before one entry than any writer makes: such an entry counts as damaged.
constexpr std::int64_t kMaxHeaderBytes = 8 << 20;

}  // namespace

class DecompressedStream {
 public:
  static Result<std::unique_ptr<DecompressedStream>> open(const ArchiveSource& file,
                                                          Compression compression) {
    auto stream = std::unique_ptr<DecompressedStream>(new DecompressedStream(file));
    VELTO_TRY_ASSIGN(ArchiveRead made, newReadHandle());
    archive* handle = made.get();
    archive_entry* entry = nullptr;
    if (archive_read_append_filter(handle, filterCode(compression)) != ARCHIVE_OK ||
        archive_read_support_format_raw(handle) != ARCHIVE_OK ||
        archive_read_open(handle, stream->source_.get(), nullptr, readPiece, nullptr) !=
            ARCHIVE_OK ||
        archive_read_next_header(handle, &entry) != ARCHIVE_OK) {
      return archiveError(handle);
    }
    stream->handle_ = std::move(made);
    return stream;
  }

  // The bytes from `from` up to `to`; from must not lie before the end of the last read.
  Result<std::string> bytes(std::int64_t from, std::int64_t to) {
    if (from < position_ || to < from) return Error{"header positions out of order"};
    std::string kept;
    std::vector<char> piece(kPieceSize);
    while (position_ < to) {
      // No further than to: the next entry's headers may start right after.
      const auto wanted =
          static_cast<std::size_t>(std::min<std::int64_t>(to - position_, kPieceSize));
      const la_ssize_t got = archive_read_data(handle_.get(), piece.data(), wanted);
      if (got < 0) return archiveError(handle_.get());
      if (got == 0) return Error{"the stream ends inside a header"};
      const std::int64_t start = position_;
      position_ += got;
      const std::int64_t keepFrom = std::max(from, start);
      const std::int64_t keepTo = std::min(to, position_);
      if (keepFrom < keepTo) {
        kept.append(piece.data() + static_cast<std::size_t>(keepFrom - start),
                    static_cast<std::size_t>(keepTo - keepFrom));
      }
    }
    return kept;
  }

 private:
  explicit DecompressedStream(const ArchiveSource& file)
      : source_(std::make_unique<ArchiveSource>(
            ArchiveSource{file.fd, file.path, 0, std::vector<char>(kPieceSize)})) {}

  std::unique_ptr<ArchiveSource> source_;  // declared first: it outlives the handle
  ArchiveRead handle_;
  std::int64_t position_ = 0;
};

Status checkCompressionHeader(const UniqueFd& file, const std::string& path,
                              Compression compression) {
  const std::unique_ptr<ArchiveSource> source = makeSource(file, path);
  VELTO_TRY_ASSIGN(ArchiveRead made, newReadHandle());
  archive* handle = made.get();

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

TarReader::TarReader(std::unique_ptr<ArchiveSource> source, ArchiveRead handle,
                     Compression compression)
    : source_(std::move(source)), handle_(std::move(handle)), compression_(compression) {}
TarReader::TarReader(TarReader&& other) noexcept = default;
TarReader& TarReader::operator=(TarReader&& other) noexcept = default;
TarReader::~TarReader() = default;

Result<TarReader> TarReader::open(const UniqueFd& file, const std::string& path,
                                  Compression compression) {
  std::unique_ptr<ArchiveSource> source = makeSource(file, path);
  VELTO_TRY_ASSIGN(ArchiveRead made, newReadHandle());
  archive* handle = made.get();

  // Forced rather than bid for: exactly one layer of this compression, whatever it holds.
  if (archive_read_append_filter(handle, filterCode(compression)) != ARCHIVE_OK ||
      archive_read_support_format_tar(handle) != ARCHIVE_OK) {
    return archiveError(handle);
  }
  if (archive_read_open(handle, source.get(), nullptr, readPiece, nullptr) < ARCHIVE_WARN) {
    return archiveError(handle);
  }
  return TarReader(std::move(source), std::move(made), compression);
}

Result<archive_entry*> TarReader::nextEntry() {
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(handle_.get(), &entry);
  if (status == ARCHIVE_EOF) return Result<archive_entry*>(nullptr);
  if (status == ARCHIVE_WARN && !harmlessHeaderWarning(handle_.get())) {
    const Error warning = archiveError(handle_.get());
    Result<bool> replaced =
        warning.message == kReparseWarning ? onlyReplacedHeadersWarned() : Result<bool>(false);
    if (!replaced) return replaced.error().context("damaged header");
    if (!replaced.value()) return Error{"damaged header: " + warning.message};
  }
  // ARCHIVE_RETRY, a damaged header, comes with no usable entry.
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return archiveError(handle_.get());
  return entry;
}

Result<bool> TarReader::onlyReplacedHeadersWarned() {
  // The entry's headers run from where libarchive began the entry to where its content starts.
  const std::int64_t from = archive_read_header_position(handle_.get());
  const std::int64_t to = archive_filter_bytes(handle_.get(), 0);
  if (from < 0 || to < from || to - from > kMaxHeaderBytes) return false;
  if (!raw_) {
    VELTO_TRY_ASSIGN(raw_, DecompressedStream::open(*source_, compression_));
  }
  VELTO_TRY_ASSIGN(const std::string headers, raw_->bytes(from, to));
  return replacedExtendedHeadersOnly(headers);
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
