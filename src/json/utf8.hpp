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

// JSON text made fit for the JSON library, which refuses invalid UTF-8 and unpaired surrogate
// escapes where we read U+FFFD: each byte that does not begin a well-formed sequence becomes
// U+FFFD, and inside strings each \u escape of an unpaired surrogate becomes \ufffd. Neither
// change touches the structure of the text, so what was malformed stays malformed.
std::string repairForJsonParser(std::string_view text);

// Whether repairForJsonParser() could change text: it has a byte that begins no well-formed
// sequence, or a \u escape from \uD000 to \uDFFF, the block that holds the surrogates. Reading
// is cheaper than copying, and most records have neither.
bool mayNeedJsonRepair(std::string_view text);

}  // namespace velto
