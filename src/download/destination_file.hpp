#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace velto {

// Where a received body goes: after what the file already holds, or over it from the start.
enum class WriteFrom { kEnd, kStart };

// The file a download writes. Nothing is created until open(), so an answer that brings no
// body for it (an error status) leaves the disk as it was.
class DestinationFile {
 public:
  explicit DestinationFile(std::string path) : path_(std::move(path)) {}

  // Creates the missing parent directories (0777) and the file (0666), both less the umask,
  // and opens it for writing at its end or emptied.
  Status open(WriteFrom from);
  [[nodiscard]] bool isOpen() const { return static_cast<bool>(fd_); }

  // Writes all of data at the current end; the error reads "write <path>: <reason>". Every
  // mebibyte written is handed to the kernel's write-out at once (a hint, which cannot fail the
  // write), so the file reaches storage while the transfer goes on: a later flush of the whole
  // filesystem, after the package is extracted, then has only the extracted files left to wait
  // for.
  Status write(std::string_view data);

  // Sets the modification time when one is given, then closes the file, reporting a failed
  // close too (on some filesystems the last write error only shows there).
  Status close(std::optional<std::time_t> modified);

 private:
  std::string path_;
  UniqueFd fd_;
  // Where the file ends, and where the part not yet handed to write-out begins.
  std::uint64_t end_ = 0;
  std::uint64_t notHandedOut_ = 0;
};

}  // namespace velto
