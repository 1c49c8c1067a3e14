#include "util/duration.hpp"

#include <cstdint>

namespace velto {
namespace {

// Appends "." and the `precision` low decimal digits of value, without trailing zeros
// (nothing when they are all zero); returns value with those digits removed.
std::uint64_t appendFraction(std::string& out, std::uint64_t value, int precision) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + value % 10);
    significant = significant || digit != '0';
    if (significant) digits.insert(digits.begin(), digit);
    value /= 10;
  }
  if (!digits.empty()) out.append(".").append(digits);
  return value;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds elapsed) {
  const std::int64_t count = elapsed.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Unsigned magnitude: also right for the most negative value.
  std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);

  std::string out;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (magnitude < kSecond) {
    const char* unit = "ns";
    int precision = 0;
    if (magnitude >= 1'000'000) {
      unit = "ms";
      precision = 6;
    } else if (magnitude >= 1'000) {
      unit = "µs";
      precision = 3;
    }
    std::string fraction;
    const std::uint64_t whole = appendFraction(fraction, magnitude, precision);
    out = std::to_string(whole) + fraction + unit;
  } else {
    std::string fraction;
    std::uint64_t seconds = appendFraction(fraction, magnitude, 9);
    std::string text = std::to_string(seconds % 60) + fraction + "s";
    const std::uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      text = std::to_string(minutes % 60) + "m" + text;
      const std::uint64_t hours = minutes / 60;
      if (hours > 0) text = std::to_string(hours) + "h" + text;
    }
    out = std::move(text);
  }
  return negative ? "-" + out : out;
}

}  // namespace velto
