#pragma once

#include <string>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace velto {

// Opens path for reading; the error reads "open <path>: <reason>".
Result<UniqueFd> openForReading(const std::string& path);

// Reads fd to its end (kernel files of size 0 too); the error reads "read <path>: <reason>".
Result<std::string> readToEnd(const UniqueFd& fd, const std::string& path);

// The whole content of a file: openForReading, then readToEnd.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace velto
