#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace velto {

// The compression stream around a tar archive.
enum class Compression { kGzip, kXz };

struct ArchiveReadDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};

// Sole owner of a libarchive reading handle.
using ArchiveRead = std::unique_ptr<archive, ArchiveReadDeleter>;

// The file an archive is read from, in fixed-size pieces from its start.
struct ArchiveSource;

// An archive file's decompressed bytes, read forward by a reader of their own.
class DecompressedStream;

// Whether the file begins with a stream header of the given compression, as libarchive's own
// decompressor recognises it. Reads the file's first pieces only; the error says why not.
Status checkCompressionHeader(const UniqueFd& file, const std::string& path,
                              Compression compression);

// One run of a file's content, as the tar reader hands it out: valid until the next read.
struct DataBlock {
  const void* data;
  std::size_t size;
  std::int64_t offset;  // from the start of the entry's content; sparse entries leave holes
};

// A tar archive (USTAR, PAX or GNU) read once as a stream, through the one decompressor named,
// entry after entry. The file must stay open while the reader lives. Errors carry libarchive's
// text or the failed system call's.
class TarReader {
 public:
  // Fails when the stream does not start as a tar archive (or the decompressor fails on it).
  static Result<TarReader> open(const UniqueFd& file, const std::string& path,
                                Compression compression);

  TarReader(TarReader&& other) noexcept;
  TarReader& operator=(TarReader&& other) noexcept;
  ~TarReader();

  // The next entry's header, valid until the next call; null at the regular end of the
  // archive. The content of an entry left unread is skipped. A header libarchive had to guess
  // at (a malformed pax extended header above all) is an error "damaged header: <reason>";
  // several well-formed extended headers before one entry are not: the last one holds, as in
  // other tar readers.
  Result<archive_entry*> nextEntry();

  // The next block of the current entry's content; nothing once it has all been read.
  Result<std::optional<DataBlock>> nextDataBlock();

 private:
  TarReader(std::unique_ptr<ArchiveSource> source, ArchiveRead handle, Compression compression);

  // Whether the current entry's warning comes only from extended headers that a later one
  // replaced; the error says why they could not be read.
  Result<bool> onlyReplacedHeadersWarned();

  // Declared first so that it outlives the handle that reads from it.
  std::unique_ptr<ArchiveSource> source_;
  ArchiveRead handle_;
  Compression compression_;
  // The decompressed stream read a second time, for the header bytes the tar reader does not
  // hand out; opened at the first header that needs it.
  std::unique_ptr<DecompressedStream> raw_;
};

}  // namespace velto
