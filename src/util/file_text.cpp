/*
 * Reads files through plain system calls, turning a failed call into an error that names the step,
 * the path and errno's reason.
 */
#include "util/file_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/retry_after_signal.hpp"

namespace velto {

Result<UniqueFd> openForReading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open", path, errno);
  return fd;
}

Result<std::string> readToEnd(const UniqueFd& fd, const std::string& path) {
  std::string content;
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t got =
        retryAfterSignal([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
    // A short read is not the end: only 0 ends the loop, so no size needs to be known beforehand.
    if (got == 0) break;
    if (got < 0) return systemError("read", path, errno);
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return content;
}

Result<std::string> readWholeFile(const std::string& path) {
  VELTO_TRY_ASSIGN(const UniqueFd fd, openForReading(path));
  return readToEnd(fd, path);
}

}  // namespace velto
