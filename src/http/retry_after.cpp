#include "http/retry_after.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velto {
namespace {

// A fixed-width field of an IMF-fixdate within its bounds, or nothing.
std::optional<std::uint64_t> field(std::string_view text, std::uint64_t least, std::uint64_t most) {
  const UnsignedConversion number = parseUnsigned(text, {least, most});
  if (!number.exact()) return std::nullopt;
  return number.value;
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
  const auto day = field(text.substr(5, 2), 1, 31);
  const auto year = field(text.substr(12, 4), 0, 9999);
  const auto hour = field(text.substr(17, 2), 0, 23);
  const auto minute = field(text.substr(20, 2), 0, 59);
  const auto second = field(text.substr(23, 2), 0, 60);
  if (month == kMonths.end() || !day || !year || !hour || !minute || !second) return std::nullopt;
  // A day past the month's end (31 Feb) counts on into the next month, as the days since the
  // month's first do.
  const std::chrono::year_month_day first{
      std::chrono::year(static_cast<int>(*year)),
      std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)), std::chrono::day(1)};
  const std::chrono::sys_days date =
      std::chrono::sys_days(first) + std::chrono::days(static_cast<std::int64_t>(*day) - 1);
  const std::chrono::seconds time =
      std::chrono::hours(*hour) + std::chrono::minutes(*minute) + std::chrono::seconds(*second);
  return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch() + time).count();
}

}  // namespace

std::optional<std::chrono::seconds> retryAfterPause(std::string_view value, SystemTime now) {
  value = trimSpace(value);
  std::int64_t pause = 0;
  // More seconds than the longest pause, however many digits, ask for the longest.
  if (const UnsignedConversion delta =
          parseUnsigned(value, {0, static_cast<std::uint64_t>(kLongestRetryAfter.count())});
      delta.fit != DecimalFit::kMalformed) {
    pause = static_cast<std::int64_t>(delta.value);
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
