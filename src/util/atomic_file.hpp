#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace velto {

// An all-or-nothing replacement of a file: the content goes to "<path>.tmp", which is flushed
// to storage and then renamed over path, and the directory is flushed. A reader, a kill or a
// power cut sees path either as it was or with the whole content, never a part of it. The
// temporary file is removed when the write is not committed.
class AtomicFile {
 public:
  // Creates the temporary file; the error reads "open <path>.tmp: <reason>".
  static Result<AtomicFile> create(const std::string& path, mode_t mode);

  AtomicFile(AtomicFile&& other) noexcept
      : path_(std::move(other.path_)),
        temporary_(std::move(other.temporary_)),
        fd_(std::move(other.fd_)),
        pending_(std::exchange(other.pending_, false)) {}
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Writes content, flushes it, renames the file into place and flushes the directory. The
  // error names the failed step ("write <path>.tmp: ...", "rename <path>.tmp: ...").
  Status commit(std::string_view content);

 private:
  AtomicFile(std::string path, UniqueFd fd)
      : path_(std::move(path)), temporary_(path_ + ".tmp"), fd_(std::move(fd)) {}

  std::string path_;
  std::string temporary_;
  UniqueFd fd_;
  bool pending_ = true;  // the temporary file is this object's to remove
};

}  // namespace velto
