#pragma once

#include <chrono>

namespace velto {

// Whether a GET of url gets a response head (any status, redirects followed) within limit.
// The body is never read.
bool probeUrl(const char* url, std::chrono::milliseconds limit);

}  // namespace velto
