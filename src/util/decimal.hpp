#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "util/error.hpp"

namespace velto {

// How a text fits the number wanted of it.
enum class DecimalFit {
  kExact,       // the number it writes
  kMalformed,   // no number: the value is 0
  kOutOfRange,  // a number beyond the bounds: the value is the nearest bound
};

// The least and the most a number read from text may be, both included.
struct DecimalBounds {
  std::uint64_t least = 0;
  std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
};

// The outcome of reading an unsigned decimal number.
struct UnsignedConversion {
  std::uint64_t value = 0;
  DecimalFit fit = DecimalFit::kMalformed;
  // Unless exact: what was read and why it is no number within the bounds.
  Error error;

  [[nodiscard]] bool exact() const { return fit == DecimalFit::kExact; }
};

// Reads one or more decimal digits and nothing else (no sign, no blank) as a number within
// bounds. Digits past any 64-bit number are out of range, not malformed; a text that is not all
// digits is malformed whatever its size. The error names description and the text, and the
// bounds for a number beyond them: `port "70000" is not between 0 and 65535`.
UnsignedConversion parseUnsigned(std::string_view text, DecimalBounds bounds = {},
                                 std::string_view description = "number");

// The outcome of converting a settings text to a signed 32-bit number.
struct DecimalConversion {
  std::int32_t value = 0;
  DecimalFit fit = DecimalFit::kMalformed;

  [[nodiscard]] bool exact() const { return fit == DecimalFit::kExact; }
};

// Converts an optional "+" or "-" followed by one or more decimal digits, and nothing else.
DecimalConversion parseDecimal32(std::string_view text);

}  // namespace velto
