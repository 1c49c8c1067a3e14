/*
 * Turns a settings text into a signed 32-bit number by gathering the digits in a 64-bit magnitude
 * and applying the sign only at the end.
 */
#include "util/decimal.hpp"

#include <limits>

namespace velto {

DecimalConversion parseDecimal32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return {};
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  std::int64_t magnitude = 0;
  bool overflow = false;
  for (const char c : text) {
    // The scan goes on after an overflow, so a bad character further along still gives kMalformed.
    if (c < '0' || c > '9') return {};
    if (!overflow) {
      magnitude = magnitude * 10 + (c - '0');
      overflow = magnitude > kMax + 1;  // stop growing; any more digits stay out of range
    }
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > kMax || (overflow && !negative))
    return {static_cast<std::int32_t>(kMax), DecimalFit::kOutOfRange};
  // Magnitude 2147483648 is no overflow yet, so "-2147483648" is exact.
  if (value < kMin || overflow) return {static_cast<std::int32_t>(kMin), DecimalFit::kOutOfRange};
  return {static_cast<std::int32_t>(value), DecimalFit::kExact};
}

}  // namespace velto
