#include "json/utf8.hpp"

namespace velto {
namespace {

bool inRange(std::string_view text, std::size_t i, unsigned lo, unsigned hi) {
  return i < text.size() && byteAt(text, i) >= lo && byteAt(text, i) <= hi;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  const unsigned lead = byteAt(text, i);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return inRange(text, i + 1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    return inRange(text, i + 1, lo, hi) && inRange(text, i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    return inRange(text, i + 1, lo, hi) && inRange(text, i + 2, 0x80, 0xBF) &&
                   inRange(text, i + 3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

}  // namespace velto
