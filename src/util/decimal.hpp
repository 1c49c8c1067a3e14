#pragma once

#include <cstdint>
#include <string_view>

namespace velto {

// The outcome of converting a settings text to a signed 32-bit number.
struct DecimalConversion {
  std::int32_t value = 0;  // 0 for a malformed text, the nearest bound for one out of range
  bool ok = false;
};

// Converts an optional "+" or "-" followed by one or more decimal digits, and nothing else.
DecimalConversion parseDecimal32(std::string_view text);

}  // namespace velto
