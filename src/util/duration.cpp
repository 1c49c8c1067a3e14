#include "util/duration.hpp"

#include <charconv>
#include <cstdint>

namespace velto {
namespace {

// Appends value in decimal.
void appendDecimal(std::string& out, std::uint64_t value) {
  char digits[20];  // 18446744073709551615
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Splits off the `precision` low decimal digits of value: returns the rest, and writes "." and
// those digits without trailing zeros to fraction (nothing when they are all zero). The
// forwarder formats one duration per record, so no temporary string is made.
std::uint64_t splitFraction(std::uint64_t value, int precision, std::string& fraction) {
  char digits[9];
  for (int i = precision - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  int significant = precision;
  while (significant > 0 && digits[significant - 1] == '0') --significant;
  if (significant > 0) {
    fraction += '.';
    fraction.append(digits, static_cast<std::size_t>(significant));
  }
  return value;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds elapsed) {
  const std::int64_t count = elapsed.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Unsigned magnitude: also right for the most negative value.
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);

  std::string out;
  std::string fraction;
  if (negative) out += '-';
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
    appendDecimal(out, splitFraction(magnitude, precision, fraction));
    out.append(fraction).append(unit);
    return out;
  }
  const std::uint64_t seconds = splitFraction(magnitude, 9, fraction);
  const std::uint64_t minutes = seconds / 60;
  const std::uint64_t hours = minutes / 60;
  if (hours > 0) {
    appendDecimal(out, hours);
    out += 'h';
  }
  if (minutes > 0) {
    appendDecimal(out, minutes % 60);
    out += 'm';
  }
  appendDecimal(out, seconds % 60);
  out.append(fraction).append("s");
  return out;
}

}  // namespace velto
