#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/file_system.hpp"

namespace velto {

Result<AtomicFile> AtomicFile::create(const std::string& path, mode_t mode) {
  const std::string temporary = path + ".tmp";
  UniqueFd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return systemError("open", temporary, errno);
  return AtomicFile(path, std::move(fd));
}

AtomicFile::~AtomicFile() {
  if (pending_) (void)::unlink(temporary_.c_str());
}

Status AtomicFile::commit(std::string_view content) {
  if (const int error = writeAll(fd_.get(), content); error != 0) {
    return systemError("write", temporary_, error);
  }
  if (::fsync(fd_.get()) != 0) return systemError("sync", temporary_, errno);
  // A failed close can mean lost data on some filesystems.
  if (::close(fd_.release()) != 0) return systemError("close", temporary_, errno);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    return systemError("rename", temporary_, errno);
  }
  pending_ = false;
  return syncParentDirectory(path_);
}

}  // namespace velto
