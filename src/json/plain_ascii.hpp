#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "json/utf8.hpp"

namespace velto {

// Where a run of plain printable ASCII ends: the index of the first byte at or after i that is
// a control character (below 0x20), not ASCII (0x80 and above) or one of kStops; text.size()
// when there is none. JSON strings are mostly such runs, and crossing them is most of what the
// record decoder and the object writer do, so the run is read a machine word at a time.
template <char... kStops>
[[gnu::always_inline]] inline std::size_t endOfPlainAscii(std::string_view text, std::size_t i) {
  using Word = std::size_t;  // the machine's register: 4 bytes on the device, 8 on a PC
  constexpr Word kOnes = ~Word{0} / 0xFF;
  constexpr Word kHighs = kOnes * 0x80;
  // Sets the high bit of each byte that ends the run. Subtracting 0x20 from a byte sets its
  // high bit when the byte is below 0x20 (or 0xA0 and above), subtracting 1 from a byte that
  // equals a stop after the exclusive or; a byte of 0x80 and above has it already. A borrow can
  // also set it in a byte above (at a higher address than) the first byte that ends the run,
  // never below it, so the lowest bit set is exact.
  const auto ends = [](Word word) {
    Word flags = word | (word - kOnes * 0x20);
    ((flags |= (word ^ (kOnes * static_cast<unsigned char>(kStops))) - kOnes), ...);
    return flags & kHighs;
  };
  if constexpr (std::endian::native == std::endian::little) {
    while (text.size() - i >= sizeof(Word)) {
      Word word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (const Word found = ends(word); found != 0) {
        return i + static_cast<std::size_t>(std::countr_zero(found)) / 8;
      }
      i += sizeof(Word);
    }
  }
  // The bytes after the last whole word: most strings of a record are shorter than a word.
  static constexpr std::array<bool, 256> kEnds = [] {
    std::array<bool, 256> table{};
    for (std::size_t c = 0; c < table.size(); ++c) table[c] = c < 0x20 || c >= 0x80;
    ((table[static_cast<unsigned char>(kStops)] = true), ...);
    return table;
  }();
  while (i < text.size() && !kEnds[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// The index of the quote that ends a JSON string whose text starts at text[i], when that text
// is plain: no escape, no control character, well-formed UTF-8 only. npos otherwise.
[[gnu::always_inline]] inline std::size_t plainStringEnd(std::string_view text, std::size_t i) {
  for (;;) {
    i = endOfPlainAscii<'"', '\\'>(text, i);
    if (i >= text.size()) return std::string_view::npos;
    const unsigned char c = byteAt(text, i);
    if (c == '"') return i;
    if (c < 0x80) return std::string_view::npos;  // an escape or a control character
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) return std::string_view::npos;
    i += length;
  }
}

}  // namespace velto
