#include "util/decimal.hpp"

#include <fmt/format.h>

namespace velto {

UnsignedConversion parseUnsigned(std::string_view text, DecimalBounds bounds,
                                 std::string_view description) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return {0, DecimalFit::kMalformed,
              Error{fmt::format("{} \"{}\" is no decimal number", description, text)}};
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Stops growing once past 64 bits; any more digits stay out of range.
    if (!overflow && value > (kMost - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (text.empty())
    return {0, DecimalFit::kMalformed, Error{fmt::format("{} is empty", description)}};
  if (overflow || value < bounds.least || value > bounds.most) {
    return {value < bounds.least && !overflow ? bounds.least : bounds.most, DecimalFit::kOutOfRange,
            Error{fmt::format("{} \"{}\" is not between {} and {}", description, text, bounds.least,
                              bounds.most)}};
  }
  return {value, DecimalFit::kExact, Error{}};
}

DecimalConversion parseDecimal32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  const UnsignedConversion magnitude =
      parseUnsigned(text, {0, static_cast<std::uint64_t>(negative ? -kMin : kMax)});
  switch (magnitude.fit) {
    case DecimalFit::kMalformed:
      return {};
    case DecimalFit::kOutOfRange:
      return {static_cast<std::int32_t>(negative ? kMin : kMax), DecimalFit::kOutOfRange};
    case DecimalFit::kExact:
      break;
  }
  const auto value = static_cast<std::int64_t>(magnitude.value);
  return {static_cast<std::int32_t>(negative ? -value : value), DecimalFit::kExact};
}

}  // namespace velto
