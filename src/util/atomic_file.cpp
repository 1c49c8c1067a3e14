#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "util/file_system.hpp"

namespace velto {

Result<AtomicFile> AtomicFile::create(const std::string& path, mode_t mode, ExistingFile existing) {
  const std::string temporary = path + ".tmp";
  // Clears a leftover temporary, which O_EXCL below would refuse. ENOTDIR passes as well, leaving
  // the open to report the bad path.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return systemError("remove", temporary, errno);
  }
  UniqueFd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return systemError("open", temporary, errno);
  return AtomicFile(path, std::move(fd), existing);
}

AtomicFile::~AtomicFile() {
  if (pending_) (void)::unlink(temporary_.c_str());
}

Status AtomicFile::write(std::string_view content) {
  if (const int error = writeAll(fd_.get(), content); error != 0) {
    return systemError("write", temporary_, error);
  }
  return {};
}

Status AtomicFile::commit(std::string_view content) {
  VELTO_TRY(write(content));
  return commit();
}

Status AtomicFile::commit() {
  // Syncing before the rename or link keeps the final name from pointing at data not yet on
  // storage.
  if (::fsync(fd_.get()) != 0) return systemError("sync", temporary_, errno);
  // A failed close can mean lost data on some filesystems.
  if (::close(fd_.release()) != 0) return systemError("close", temporary_, errno);
  if (existing_ == ExistingFile::kReplace) {
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
      return systemError("rename", temporary_, errno);
    }
  } else {
    // link() refuses an existing name, where rename() would replace it.
    if (::link(temporary_.c_str(), path_.c_str()) != 0) {
      if (errno == EEXIST) return Error{fmt::format("{} exists already; not overwritten", path_)};
      return systemError("link", temporary_, errno);
    }
    (void)::unlink(temporary_.c_str());
  }
  // Published, so the destructor has nothing to remove. If the directory sync then fails, the
  // caller gets an error although the file already stands at path_.
  pending_ = false;
  return syncParentDirectory(path_);
}

Status writeFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                           ExistingFile existing) {
  VELTO_TRY_ASSIGN(AtomicFile file, AtomicFile::create(path, mode, existing));
  return file.commit(content);
}

}  // namespace velto
