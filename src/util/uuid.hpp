#pragma once

#include <string>

#include "util/error.hpp"

namespace velto {

// A random version-4 UUID in its 36-character lower-case text form, from the kernel's
// random source.
Result<std::string> randomUuidV4();

}  // namespace velto
