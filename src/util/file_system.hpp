#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace velto {

// Writes the text to fd, looping on partial writes and EINTR. Returns 0 or the errno of the
// failed write (the console reports the bare reason, so this stays at the system call's level).
int writeAll(int fd, std::string_view text);

// The directory that holds path, by text alone: "." for a bare name, "/" for a name in the
// root; trailing separators name the same directory.
std::string parentDirectory(const std::string& path);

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

// Creates the file (or empties an existing one) for writing; the error reads
// "open <path>: <reason>".
Result<UniqueFd> createFile(const std::string& path, mode_t mode);

}  // namespace velto
