#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace velto {

// What committing an atomic file does to a file already at its path.
enum class ExistingFile { kReplace, kRefuse };

// An all-or-nothing write of a file: the content goes to "<path>.tmp", which is flushed to
// storage and then given path, and the directory is flushed. A reader, a kill or a power cut
// sees path either as it was (or absent) or with the whole content, never a part of it. The
// temporary file is removed when the write is not committed.
class AtomicFile {
 public:
  // Creates the temporary file with mode (less umask), after removing one that an interrupted
  // run left, whose mode would stay; the error reads "open <path>.tmp: <reason>".
  static Result<AtomicFile> create(const std::string& path, mode_t mode,
                                   ExistingFile existing = ExistingFile::kReplace);

  AtomicFile(AtomicFile&& other) noexcept
      : path_(std::move(other.path_)),
        temporary_(std::move(other.temporary_)),
        fd_(std::move(other.fd_)),
        existing_(other.existing_),
        pending_(std::exchange(other.pending_, false)) {}
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  [[nodiscard]] const UniqueFd& fd() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Writes all of content at the current position.
  Status write(std::string_view content);

  // Flushes the file, gives it its path (over an existing file with kReplace; with kRefuse an
  // existing file stays and commit fails) and flushes the directory. The error names the
  // failed step ("write <path>.tmp: ...", "rename <path>.tmp: ...").
  Status commit();
  // write(content), then commit().
  Status commit(std::string_view content);

 private:
  AtomicFile(std::string path, UniqueFd fd, ExistingFile existing)
      : path_(std::move(path)),
        temporary_(path_ + ".tmp"),
        fd_(std::move(fd)),
        existing_(existing) {}

  std::string path_;
  std::string temporary_;
  UniqueFd fd_;
  ExistingFile existing_;
  bool pending_ = true;  // the temporary file is this object's to remove
};

// Writes content as the file at path through an AtomicFile.
Status writeFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                           ExistingFile existing = ExistingFile::kReplace);

}  // namespace velto
