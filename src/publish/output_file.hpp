#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace velto {

// The mode of what the publisher writes for others to read: packages, manifests, public keys
// and signatures.
inline constexpr mode_t kPublicFileMode = 0644;

// What committing an output file does to a file already at its path.
enum class ExistingFile { kReplace, kRefuse };

// A file written under a temporary name beside its final path and given that path only by
// commit(), so that a failed run never leaves a half-written file under the final name. The
// temporary file is removed when the object goes without a successful commit.
class OutputFile {
 public:
  // Creates the temporary file ".<name>.partial" in path's directory with mode (less umask).
  static Result<OutputFile> create(const std::string& path, mode_t mode, ExistingFile existing);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  [[nodiscard]] const UniqueFd& fd() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Writes all of content at the current position.
  Status write(std::string_view content);

  // Flushes and closes the file and gives it its final path: over an existing file with
  // kReplace; with kRefuse an existing file stays and commit fails.
  Status commit();

 private:
  OutputFile(std::string path, std::string temporary, UniqueFd fd, ExistingFile existing);

  std::string path_;
  std::string temporary_;  // empty once committed or moved from
  UniqueFd fd_;
  ExistingFile existing_;
};

// The whole content of an input file; the error names what the file was to be ("manifest").
Result<std::string> readNamedFile(std::string_view what, const std::string& path);

// Writes content as the file at path through an OutputFile.
Status writeOutputFile(const std::string& path, std::string_view content, mode_t mode,
                       ExistingFile existing);

}  // namespace velto
