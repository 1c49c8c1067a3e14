/*
 * Converts between RFC 3339 text and the wall clock's time points. The parser reads the date and
 * time at fixed positions, then moves an index over the optional fraction and the offset, which
 * must end the text. Each part is checked before the arithmetic, so a refusal names the first rule
 * broken. The formatter works in UTC throughout and does not consult the local zone.
 */
#include "util/rfc3339.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace velto {
namespace {

// Reads exactly `count` decimal digits at text[at], or -1.
int digitsAt(std::string_view text, std::size_t at, std::size_t count) {
  // A text that is too short gives -1 as well, so callers need no length check of their own.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// lower must be a lowercase ASCII letter; its capital is found by subtracting the distance between
// the cases.
bool charAt(std::string_view text, std::size_t at, char lower) {
  return at < text.size() && (text[at] == lower || text[at] == lower - ('a' - 'A'));
}

bool symbolAt(std::string_view text, std::size_t at, char symbol) {
  return at < text.size() && text[at] == symbol;
}

}  // namespace

Result<SystemTime> parseRfc3339(std::string_view text) {
  const auto refuse = [&](std::string_view why) {
    return Error{fmt::format("\"{}\" is no RFC 3339 date-time ({})", text, why)};
  };
  // YYYY-MM-DDThh:mm:ss: fixed positions.
  const int year = digitsAt(text, 0, 4);
  const int month = digitsAt(text, 5, 2);
  const int day = digitsAt(text, 8, 2);
  const int hour = digitsAt(text, 11, 2);
  const int minute = digitsAt(text, 14, 2);
  const int second = digitsAt(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
      !symbolAt(text, 4, '-') || !symbolAt(text, 7, '-') || !charAt(text, 10, 't') ||
      !symbolAt(text, 13, ':') || !symbolAt(text, 16, ':')) {
    return refuse("expected YYYY-MM-DDThh:mm:ss");
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Catches what the digit count cannot, such as month 13 or 2025-02-29.
  if (!date.ok()) return refuse("no such date");
  if (hour > 23 || minute > 59 || second > 60) return refuse("no such time of day");

  // The fixed part is 19 characters long, so the fraction or the offset starts here.
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (symbolAt(text, at, '.')) {
    const std::size_t first = ++at;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits scale
    // is 0 and further ones add nothing, though they are still consumed.
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return refuse("a fraction needs digits");
  }

  int offsetMinutes = 0;
  if (charAt(text, at, 'z')) {
    ++at;
  } else if (symbolAt(text, at, '+') || symbolAt(text, at, '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    const int offsetHour = digitsAt(text, at + 1, 2);
    const int offsetMinute = digitsAt(text, at + 4, 2);
    if (offsetHour < 0 || offsetMinute < 0 || !symbolAt(text, at + 3, ':') || offsetHour > 23 ||
        offsetMinute > 59) {
      return refuse("expected an offset +hh:mm or -hh:mm");
    }
    // The sign covers hours and minutes alike: "-03:30" gives -210.
    offsetMinutes = sign * (offsetHour * 60 + offsetMinute);
    at += 6;
  } else {
    return refuse("expected Z or an offset after the time");
  }
  if (at != text.size()) return refuse("unexpected text after the offset");

  using std::chrono::seconds;
  // The offset is subtracted because the text gives local time: 14:00 at +02:00 is 12:00 UTC.
  // Second 60 needs no special case, as the sum carries into the next minute.
  const std::int64_t utcSeconds =
      static_cast<std::int64_t>(std::chrono::sys_days(date).time_since_epoch().count()) * 86'400 +
      hour * 3'600 + minute * 60 + second - std::int64_t{offsetMinutes} * 60;
  // The wall clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The second taken off the limit leaves room for the fraction, which is added after this check.
  if (utcSeconds > kLimit || utcSeconds < -kLimit) return refuse("out of the clock's range");
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      seconds(utcSeconds) + std::chrono::nanoseconds(nanos)));
}

std::string formatRfc3339(SystemTime when) {
  // Rounds down also before 1970: half a second before the epoch becomes 1969-12-31T23:59:59Z,
  // where truncation would give midnight.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss<std::chrono::seconds> time(seconds - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace velto
