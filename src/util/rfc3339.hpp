#pragma once

#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/error.hpp"

namespace velto {

// Reads an RFC 3339 date-time, e.g. "2025-06-30T12:00:00Z" or "2025-06-30t14:00:00.5+02:00":
// full date, "T" (either case), hh:mm:ss with an optional fraction (digits past nanoseconds are
// dropped), then "Z" (either case) or a numeric offset +hh:mm / -hh:mm. Second 60 (a leap
// second) reads as the first second of the next minute. Nothing else is accepted: no blanks, no
// missing part, no date without a time. The error quotes the text.
Result<SystemTime> parseRfc3339(std::string_view text);

// The time in UTC as "YYYY-MM-DDThh:mm:ssZ", any fraction of a second dropped.
std::string formatRfc3339(SystemTime when);

}  // namespace velto
