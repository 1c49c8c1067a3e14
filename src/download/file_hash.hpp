#pragma once

#include <string>

#include "device/error.hpp"

namespace velto {

// The SHA-256 digest of the file's content as 64 lowercase hexadecimal digits, read in
// fixed-size pieces so the file is never held whole in memory.
Result<std::string> generateFileHash(const std::string& path);

}  // namespace velto
