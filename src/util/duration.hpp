#pragma once

#include <chrono>
#include <string>

namespace velto {

// An elapsed time in the system's duration notation: "0s", "850µs", "152.3ms", "1.5s",
// "2m3.25s", "1h0m0s". The fraction never ends in a zero.
std::string formatDuration(std::chrono::nanoseconds elapsed);

}  // namespace velto
