#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "util/clock.hpp"

namespace velto {

// The longest pause an answer's Retry-After may ask of us: a server cannot park a device.
inline constexpr std::chrono::seconds kLongestRetryAfter{600};

// The pause a Retry-After field value asks for, measured from now: delta-seconds, or an HTTP
// date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"), at most kLongestRetryAfter. A date
// already past asks for no pause. Nothing for a value that is neither form. now is the
// device's wall clock as wallClockNow() reads it (util/clock.hpp), not system_clock::now(),
// which a 32-bit C++ runtime reads wrong past 2038.
std::optional<std::chrono::seconds> retryAfterPause(std::string_view value, SystemTime now);

}  // namespace velto
