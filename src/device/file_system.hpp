#pragma once

#include <sys/types.h>

#include <string>

#include "device/error.hpp"

namespace velto {

// Creates the directory and every missing parent with mode (less the process's umask);
// directories that exist are accepted as they are. The error reads "mkdir <path>: <reason>".
Status makeDirectories(const std::string& path, mode_t mode);

// Removes a file; the error reads "remove <path>: <reason>".
Status removeFile(const std::string& path);

// Flushes everything written to the filesystem that holds path to storage.
// The error reads "sync <path>: <reason>".
Status syncFileSystemOf(const std::string& path);

// Flushes the directory entries of the directory that holds path (its new or renamed names).
Status syncParentDirectory(const std::string& path);

}  // namespace velto
