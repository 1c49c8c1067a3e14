#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace velto {

enum class TreeEntryKind { kDirectory, kRegularFile };

// One directory or regular file below a package's root.
struct TreeEntry {
  std::string name;  // relative to the root, "/"-separated, no "." or ".." element
  TreeEntryKind kind;
  mode_t mode;         // permission bits, 0777 at most
  std::uint64_t size;  // of a regular file; 0 for a directory
};

// Everything below root, sorted by name byte for byte, which puts every directory before the
// entries inside it. Only directories and regular files are taken: a symbolic link (which may
// lead out of the root), a device, a socket or a pipe is an error naming it, and so is a
// directory that cannot be listed and a root that holds nothing.
Result<std::vector<TreeEntry>> listPackageTree(const std::string& root);

}  // namespace velto
