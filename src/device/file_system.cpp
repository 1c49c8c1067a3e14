/*
 * Makes directories, removes files and forces writes to storage through POSIX calls, and reports a
 * failure as a Status that names the operation, the path and the system's reason. Making a
 * directory first recurses to the parent, so missing levels are created from the top down. The
 * sync functions open a path only to get a descriptor for the flush.
 */
#include "device/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/unique_fd.hpp"

namespace velto {
namespace {

Error systemError(std::string_view operation, const std::string& path, int error) {
  return Error{fmt::format("{} {}: {}", operation, path, std::strerror(error))};
}

bool isDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// "/a/b/" gives "/a", "/a" gives "/" and "a" gives ".", so the result is never empty.
std::string parentOf(const std::string& path) {
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing separators name the same directory
  const std::string::size_type slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  std::string::size_type parentEnd = slash;
  while (parentEnd > 0 && path[parentEnd - 1] == '/') --parentEnd;
  return parentEnd == 0 ? "/" : path.substr(0, parentEnd);
}

}  // namespace

Status makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return systemError("mkdir", path, ENOENT);
  if (isDirectory(path)) return {};
  const std::string parent = parentOf(path);
  // "/" and "." count as present, which ends the recursion.
  if (parent != path && parent != "." && parent != "/") {
    if (Status status = makeDirectories(parent, mode); !status) return status;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first because the stat inside isDirectory can overwrite errno.
    const int error = errno;
    // Another process may have made it meanwhile; a file of that name is still an error.
    if (error == EEXIST && isDirectory(path)) return {};
    return systemError("mkdir", path, error);
  }
  return {};
}

Status removeFile(const std::string& path) {
  // A file that is already gone is an error too.
  if (::unlink(path.c_str()) != 0) return systemError("remove", path, errno);
  return {};
}

Status syncFileSystemOf(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("sync", path, errno);
  if (::syncfs(fd.get()) != 0) return systemError("sync", path, errno);
  return {};
}

Status syncParentDirectory(const std::string& path) {
  // Only the parent is opened, so path itself may be gone, as after a rename.
  const std::string directory = parentOf(path);
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return systemError("sync", directory, errno);
  if (::fsync(fd.get()) != 0) return systemError("sync", directory, errno);
  return {};
}

}  // namespace velto
