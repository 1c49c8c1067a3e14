#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

inline unsigned char byteAt(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// Length of the well-formed UTF-8 sequence that starts at text[i] (1 for ASCII), or 0 when
// there is none. Overlong forms, UTF-16 surrogates and values above U+10FFFF are not well formed.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

// The text with each byte that does not begin a well-formed sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);

}  // namespace velto
