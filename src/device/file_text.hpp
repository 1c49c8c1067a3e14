#pragma once

#include <string>

#include "device/error.hpp"

namespace velto {

// The whole content of a file, or the system's reason as "open <path>: <reason>" or
// "read <path>: <reason>". Reads until end of file, so kernel files of size 0 work too.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace velto
