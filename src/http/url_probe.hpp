#pragma once

#include <chrono>

#include "util/error.hpp"

namespace velto {

// Whether a GET of url gets a response head (any status, after up to kMaxRedirects redirects)
// within limit; the error says why not. The body is never read.
Status probeUrl(const char* url, std::chrono::milliseconds limit);

}  // namespace velto
