#pragma once

#include <cstdint>
#include <string_view>

namespace velto {

// How a settings text fits a signed 32-bit number.
enum class DecimalFit {
  kExact,       // the number it writes
  kMalformed,   // no number: the value is 0
  kOutOfRange,  // a number beyond the range: the value is the nearest bound
};

// The outcome of converting a settings text to a signed 32-bit number.
struct DecimalConversion {
  std::int32_t value = 0;
  DecimalFit fit = DecimalFit::kMalformed;

  [[nodiscard]] bool exact() const { return fit == DecimalFit::kExact; }
};

// Converts an optional "+" or "-" followed by one or more decimal digits, and nothing else.
DecimalConversion parseDecimal32(std::string_view text);

}  // namespace velto
