#include "http/retry_after.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "util/text.hpp"

namespace velto {
namespace {

// The value of a run of decimal digits, saturated at limit.
std::optional<std::int64_t> digits(std::string_view text, std::int64_t limit) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(limit, value * 10 + (c - '0'));
  }
  return value;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian), for any year.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Seconds since the epoch of an IMF-fixdate, in our own 64-bit arithmetic (no time_t, whose
// size differs between the device's libraries).
std::optional<std::int64_t> imfFixdate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  const auto day = digits(text.substr(5, 2), 99);
  const auto year = digits(text.substr(12, 4), 9999);
  const auto hour = digits(text.substr(17, 2), 99);
  const auto minute = digits(text.substr(20, 2), 99);
  const auto second = digits(text.substr(23, 2), 99);
  if (month == kMonths.end() || !day || !year || !hour || !minute || !second || *day < 1 ||
      *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const auto monthNumber = static_cast<unsigned>(month - kMonths.begin() + 1);
  return daysFromCivil(*year, monthNumber, static_cast<unsigned>(*day)) * 86400 + *hour * 3600 +
         *minute * 60 + *second;
}

}  // namespace

std::optional<std::chrono::seconds> retryAfterPause(std::string_view value, SystemTime now) {
  value = trimSpace(value);
  std::int64_t pause = 0;
  if (const auto delta = digits(value, kLongestRetryAfter.count())) {
    pause = *delta;
  } else if (const auto date = imfFixdate(value)) {
    const std::int64_t nowSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    pause = std::max<std::int64_t>(0, *date - nowSeconds);
  } else {
    return std::nullopt;
  }
  return std::chrono::seconds(std::min<std::int64_t>(pause, kLongestRetryAfter.count()));
}

}  // namespace velto
