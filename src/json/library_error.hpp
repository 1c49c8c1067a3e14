#pragma once

#include "util/error.hpp"

namespace velto {

// The error of a message the JSON library gave (an exception's what()): without its
// "[json.exception.parse_error.101] " tag, cut to a readable length (a parse error quotes the
// token it stopped at, which can be a megabyte-long string), as valid UTF-8.
Error libraryError(const char* what);

}  // namespace velto
