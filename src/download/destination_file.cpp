#include "download/destination_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "device/console.hpp"
#include "device/file_system.hpp"

namespace velto {
namespace {

constexpr mode_t kDirectoryMode = 0777;
constexpr mode_t kFileMode = 0666;

Error systemError(std::string_view operation, const std::string& path, int error) {
  return Error{fmt::format("{} {}: {}", operation, path, std::strerror(error))};
}

// The directory part of path, or "" when path names a file in the working or root directory.
std::string parentDirectory(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  return path.substr(0, slash);
}

}  // namespace

Status DestinationFile::open(WriteFrom from) {
  if (const std::string parent = parentDirectory(path_); !parent.empty()) {
    if (Status made = makeDirectories(parent, kDirectoryMode); !made) return made;
  }
  const int position = from == WriteFrom::End ? O_APPEND : O_TRUNC;
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | position, kFileMode));
  if (!fd_) return systemError("open", path_, errno);
  return {};
}

Status DestinationFile::write(std::string_view data) {
  if (const int error = writeAll(fd_.get(), data); error != 0) {
    return systemError("write", path_, error);
  }
  return {};
}

Status DestinationFile::close(std::optional<std::time_t> modified) {
  if (modified) {
    const timespec times[2] = {{0, UTIME_OMIT}, {*modified, 0}};
    if (::futimens(fd_.get(), times) != 0) return systemError("set times of", path_, errno);
  }
  // close(2) releases the descriptor even when it reports an error, so it is not retried.
  if (::close(fd_.release()) != 0) return systemError("close", path_, errno);
  return {};
}

}  // namespace velto
