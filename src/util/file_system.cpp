/*
 * Wraps POSIX file calls so that a failure comes back as a value naming the call, the path and the
 * reason; writeAll alone returns the bare errno. makeDirectories climbs the path with
 * parentDirectory until it meets a directory that exists, then creates the missing ones on the way
 * back. syncParentDirectory finds the directory to flush by the same text rule.
 */
#include "util/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/retry_after_signal.hpp"

namespace velto {
namespace {

bool isDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = retryAfterSignal([&] { return ::write(fd, text.data(), text.size()); });
    if (written < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

std::string parentDirectory(const std::string& path) {
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing separators name the same directory
  // For "/a/b//", end stops just after "b" and the search finds the slash before it, which gives
  // "/a".
  const std::string::size_type slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  std::string::size_type parentEnd = slash;
  while (parentEnd > 0 && path[parentEnd - 1] == '/') --parentEnd;
  return parentEnd == 0 ? "/" : path.substr(0, parentEnd);
}

Status makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return systemError("mkdir", path, ENOENT);
  if (isDirectory(path)) return {};
  const std::string parent = parentDirectory(path);
  if (parent != path && parent != "." && parent != "/") {
    VELTO_TRY(makeDirectories(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, since the stat in isDirectory may overwrite errno.
    const int error = errno;
    // Another process may have made it meanwhile; a file of that name is still an error.
    if (error == EEXIST && isDirectory(path)) return {};
    return systemError("mkdir", path, error);
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return systemError("remove", path, errno);
  return {};
}

Status syncFileSystemOf(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("sync", path, errno);
  // The descriptor only tells syncfs which filesystem to flush, so path may be a file or a
  // directory.
  if (::syncfs(fd.get()) != 0) return systemError("sync", path, errno);
  return {};
}

Status syncParentDirectory(const std::string& path) {
  const std::string directory = parentDirectory(path);
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return systemError("sync", directory, errno);
  if (::fsync(fd.get()) != 0) return systemError("sync", directory, errno);
  return {};
}

Result<UniqueFd> createFile(const std::string& path, mode_t mode) {
  // The mode counts only when the file is created; an existing one keeps its own.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return systemError("open", path, errno);
  return fd;
}

}  // namespace velto
