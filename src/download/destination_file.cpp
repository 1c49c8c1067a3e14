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
constexpr std::uint64_t kWriteOutStep = 1 << 20;

}  // namespace

Status DestinationFile::open(WriteFrom from) {
  VELTO_TRY(makeDirectories(parentDirectory(path_), kDirectoryMode));
  const int position = from == WriteFrom::kEnd ? O_APPEND : O_TRUNC;
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | position, kFileMode));
  if (!fd_) return systemError("open", path_, errno);
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0) return systemError("stat", path_, errno);
  end_ = notHandedOut_ = static_cast<std::uint64_t>(status.st_size);
  return {};
}

Status DestinationFile::write(std::string_view data) {
  if (const int error = writeAll(fd_.get(), data); error != 0) {
    return systemError("write", path_, error);
  }
  end_ += data.size();
  if (end_ - notHandedOut_ >= kWriteOutStep) {
    // Starts the write-out without waiting for it; a filesystem that cannot take the hint
    // flushes the file later with the rest.
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(notHandedOut_),
                            static_cast<off_t>(end_ - notHandedOut_), SYNC_FILE_RANGE_WRITE);
    notHandedOut_ = end_;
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
