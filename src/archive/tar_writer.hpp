#pragma once

#include <archive.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "archive/archive_reader.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace velto {

struct ArchiveWriteDeleter {
  void operator()(archive* handle) const { archive_write_free(handle); }
};

// Sole owner of a libarchive writing handle.
using ArchiveWrite = std::unique_ptr<archive, ArchiveWriteDeleter>;

// What a written entry carries besides its name and content: permission bits (0777 at most),
// modification time in whole seconds since the epoch, and the numeric owner and group.
struct EntryAttributes {
  mode_t mode = 0;
  std::int64_t mtime = 0;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
};

// A tar archive written once as a stream, through the one compressor named, into a file the
// caller keeps open while the writer lives. POSIX pax format with extended headers only where a
// ustar header cannot hold the entry, no owner names, and nothing that differs between runs:
// no time in the gzip header, xz on one thread. So the same entries in the same order give the
// same bytes. Errors carry libarchive's text or the failed system call's.
class TarWriter {
 public:
  static Result<TarWriter> open(const UniqueFd& file, const std::string& path,
                                Compression compression);

  // Adds a directory entry named name (relative, "/"-separated); the archive holds it with a
  // trailing "/", as tar marks directories.
  Status addDirectory(const std::string& name, const EntryAttributes& attributes);

  // Adds a regular file entry whose content is all of source, which must hold exactly size
  // bytes (a file that grew or shrank since it was measured fails).
  Status addFile(const std::string& name, const EntryAttributes& attributes, const UniqueFd& source,
                 const std::string& sourcePath, std::uint64_t size);

  // Ends the archive: the end-of-archive blocks and the compressor's last bytes reach the file.
  // An archive left unfinished is incomplete.
  Status finish();

 private:
  explicit TarWriter(ArchiveWrite handle) : handle_(std::move(handle)) {}
  ArchiveWrite handle_;
};

}  // namespace velto
