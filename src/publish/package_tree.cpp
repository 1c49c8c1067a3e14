/*
 * Walks a directory tree depth first and returns what it finds as one sorted list. listPackageTree
 * checks the root and hands it to collect, which calls itself for each subdirectory and appends to
 * one shared vector; the first error ends the walk and no partial list is returned. namesIn reads
 * a directory to its end before collect looks at the names, so no directory handle stays open
 * during the recursion.
 */
#include "publish/package_tree.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace velto {
namespace {

struct DirDeleter {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using Dir = std::unique_ptr<DIR, DirDeleter>;

Result<Dir> openDirectory(const std::string& path) {
  Dir directory(::opendir(path.c_str()));
  if (!directory) return systemError("open directory", path, errno);
  return directory;
}

// lstat reports a symbolic link as itself; stat would follow it, and collect could not reach its
// S_ISLNK branch.
Result<struct stat> linkStatus(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return systemError("stat", path, errno);
  return status;
}

// The names in the directory, "." and ".." left out, in no particular order.
Result<std::vector<std::string>> namesIn(const std::string& path) {
  VELTO_TRY_ASSIGN(const Dir directory, openDirectory(path));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, so only an errno cleared before each
    // call tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0) return systemError("read directory", path, errno);
      return names;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
}

Status collect(const std::string& root, const std::string& relative,
               std::vector<TreeEntry>& entries) {
  const std::string directory = relative.empty() ? root : root + "/" + relative;
  VELTO_TRY_ASSIGN(const std::vector<std::string> names, namesIn(directory));
  for (const std::string& name : names) {
    const std::string entryName = relative.empty() ? name : relative + "/" + name;
    const std::string path = root + "/" + entryName;
    VELTO_TRY_ASSIGN(const struct stat status, linkStatus(path));
    // Drops the set-id and sticky bits: 04755 becomes 0755.
    const mode_t mode = status.st_mode & 0777;
    if (S_ISDIR(status.st_mode)) {
      entries.push_back({entryName, TreeEntryKind::kDirectory, mode, 0});
      VELTO_TRY(collect(root, entryName, entries));
    } else if (S_ISREG(status.st_mode)) {
      entries.push_back({entryName, TreeEntryKind::kRegularFile, mode,
                         static_cast<std::uint64_t>(status.st_size)});
    } else if (S_ISLNK(status.st_mode)) {
      return Error{fmt::format(
          "{}: a symbolic link, which may lead out of the package; a package holds directories "
          "and regular files only",
          path)};
    } else {
      return Error{
          fmt::format("{}: not a directory or regular file; a package holds nothing else", path)};
    }
  }
  return {};
}

}  // namespace

Result<std::vector<TreeEntry>> listPackageTree(const std::string& root) {
  // stat follows links, so the root itself may be a symbolic link to a directory, unlike the
  // entries below it.
  struct stat status {};
  if (::stat(root.c_str(), &status) != 0) return systemError("package directory", root, errno);
  if (!S_ISDIR(status.st_mode)) return Error{fmt::format("{}: not a directory", root)};

  std::vector<TreeEntry> entries;
  VELTO_TRY(collect(root, "", entries));
  if (entries.empty()) return Error{fmt::format("{}: nothing to pack", root)};
  // A name sorts before any longer name it begins, so "a" precedes "a/b", though "a-b" falls
  // between them because '-' is less than '/'.
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace velto
