#include "download/destination_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/file_system.hpp"

namespace velto {
namespace {

constexpr mode_t kDirectoryMode = 0777;
constexpr mode_t kFileMode = 0666;

}  // namespace

Status DestinationFile::open(WriteFrom from) {
  VELTO_TRY(makeDirectories(parentDirectory(path_), kDirectoryMode));
  const int position = from == WriteFrom::kEnd ? O_APPEND : O_TRUNC;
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
