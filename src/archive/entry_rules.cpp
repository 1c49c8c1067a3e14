#include "archive/entry_rules.hpp"

#include <fmt/format.h>

#include "util/path_clean.hpp"

namespace velto {
namespace {

// True when the cleaned path is base itself or lies below it (both as cleanPath gives them).
bool liesWithin(const std::string& path, const std::string& base) {
  if (path == base) return true;
  if (base == "/") return path.starts_with('/');
  if (base == ".") return path != ".." && !path.starts_with("../") && !path.starts_with('/');
  return path.starts_with(base + "/");
}

}  // namespace

EntryKind entryKind(archive_entry* entry) {
  // libarchive takes a hard link's file type from its header's mode field, which some writers
  // fill with the regular-file bits; the link target decides.
  if (archive_entry_hardlink(entry) != nullptr) return EntryKind::kOther;
  const mode_t type = archive_entry_filetype(entry);
  if (type == AE_IFDIR) return EntryKind::kDirectory;
  if (type == AE_IFREG) return EntryKind::kRegularFile;
  return EntryKind::kOther;
}

Result<std::string> entryTarget(std::string_view targetDir, std::string_view name) {
  std::string target = joinPath(targetDir, name);
  if (!liesWithin(target, cleanPath(targetDir))) {
    return Error{fmt::format("refusing entry {}: its path leaves the target directory", name)};
  }
  return target;
}

}  // namespace velto
