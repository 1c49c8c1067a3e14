/*
 * Writes output files so that their final name appears only with complete content. create opens a
 * temporary neighbour, write appends to it, and commit syncs, closes and then renames or links it
 * into place; commit comes last and once. temporary_ carries the ownership: while it holds a name,
 * the destructor removes that file.
 */
#include "publish/output_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "util/file_system.hpp"
#include "util/file_text.hpp"

namespace velto {
namespace {

// "out/manifest.json" becomes "out/.manifest.json.partial", and a bare "key.pem" becomes
// ".key.pem.partial". Staying in the same directory matters, because rename and link do not work
// across file systems.
std::string temporaryPathFor(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return fmt::format("{}.{}.partial", directory, name);
}

}  // namespace

OutputFile::OutputFile(std::string path, std::string temporary, UniqueFd fd, ExistingFile existing)
    : path_(std::move(path)),
      temporary_(std::move(temporary)),
      fd_(std::move(fd)),
      existing_(existing) {}

// The source's name is emptied explicitly, since a moved-from string may keep its text and its
// destructor would then delete the file the new object is writing.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      fd_(std::move(other.fd_)),
      existing_(other.existing_) {}

OutputFile::~OutputFile() {
  if (!temporary_.empty()) (void)::unlink(temporary_.c_str());
}

Result<OutputFile> OutputFile::create(const std::string& path, mode_t mode, ExistingFile existing) {
  std::string temporary = temporaryPathFor(path);
  // A leftover of an interrupted run would keep its own mode; a new file gets ours.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return systemError("remove", temporary, errno);
  }
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return systemError("create", path, errno);
  return OutputFile(path, std::move(temporary), std::move(fd), existing);
}

Status OutputFile::write(std::string_view content) {
  if (const int error = writeAll(fd_.get(), content); error != 0) {
    return systemError("write", temporary_, error);
  }
  return {};
}

Status OutputFile::commit() {
  // Synced before it gets its name, so that a write error that shows up late fails the commit
  // while the old file is still in place.
  if (::fsync(fd_.get()) != 0) return systemError("sync", temporary_, errno);
  // The descriptor is released first, as close must not run on it a second time from fd_'s
  // destructor.
  if (::close(fd_.release()) != 0) return systemError("close", temporary_, errno);
  if (existing_ == ExistingFile::kReplace) {
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
      return systemError("rename to", path_, errno);
    }
  } else {
    // link() refuses an existing name, where rename() would replace it.
    if (::link(temporary_.c_str(), path_.c_str()) != 0) {
      if (errno == EEXIST) return Error{fmt::format("{} exists already; not overwritten", path_)};
      return systemError("link to", path_, errno);
    }
    (void)::unlink(temporary_.c_str());
  }
  // Reached only on success; after an earlier return the name is still set and the destructor
  // cleans up.
  temporary_.clear();
  return {};
}

Status writeOutputFile(const std::string& path, std::string_view content, mode_t mode,
                       ExistingFile existing) {
  Result<OutputFile> file = OutputFile::create(path, mode, existing);
  if (!file) return file.error();
  // When write or commit fails, file goes out of scope uncommitted and takes its temporary file
  // with it.
  VELTO_TRY(file.value().write(content));
  return file.value().commit();
}

Result<std::string> readNamedFile(std::string_view what, const std::string& path) {
  Result<std::string> content = readWholeFile(path);
  if (!content) return Error{fmt::format("{}: {}", what, content.error().message)};
  return content;
}

}  // namespace velto
