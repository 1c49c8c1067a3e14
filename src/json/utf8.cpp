/*
 * Recognises well-formed UTF-8 and rewrites text so that stray bytes and unpaired surrogate
 * escapes read as U+FFFD. Both rewriting functions rest on utf8SequenceLength(), whose 0 tells
 * them to replace a single byte and try again at the next one. mayNeedJsonRepair() is a scan
 * without copying that may answer true needlessly, but it must answer true for whatever
 * repairForJsonParser() would change, so a new kind of repair has to be added to both.
 */
#include "json/utf8.hpp"

namespace velto {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";

// The code unit of the four hex digits at text[i], or -1.
long hexUnit(std::string_view text, std::size_t i) {
  if (i + 4 > text.size()) return -1;
  long unit = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    long digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool inRange(std::string_view text, std::size_t i, unsigned lo, unsigned hi) {
  return i < text.size() && byteAt(text, i) >= lo && byteAt(text, i) <= hi;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  const unsigned lead = byteAt(text, i);
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, so they fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) return inRange(text, i + 1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // The second byte settles the range: after E0, less than A0 would be overlong; after ED, more
    // than 9F would be a surrogate (ED A0 80 would be U+D800).
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    return inRange(text, i + 1, lo, hi) && inRange(text, i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // Likewise, F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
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

std::string repairForJsonParser(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  std::size_t i = 0;
  std::size_t plain = 0;  // start of the bytes not yet copied
  const auto flush = [&] { out.append(text, plain, i - plain); };
  while (i < text.size()) {
    const unsigned char c = byteAt(text, i);
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(text, i);
      if (length != 0) {
        i += length;
        continue;
      }
      flush();
      out += kReplacementChar;
      plain = ++i;
      continue;
    }
    if (c == '"') {
      inString = !inString;
      ++i;
      continue;
    }
    if (!inString || c != '\\') {
      ++i;
      continue;
    }
    // An escape. Step over its second byte so that \" does not end the string.
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      // A second byte of 0x80 or more is not skipped, so the next round still checks it as UTF-8.
      i += (i + 1 < text.size() && byteAt(text, i + 1) < 0x80) ? 2u : 1u;
      continue;
    }
    const long unit = hexUnit(text, i + 2);
    if (isHighSurrogate(unit) && i + 12 <= text.size() && text[i + 6] == '\\' &&
        text[i + 7] == 'u' && isLowSurrogate(hexUnit(text, i + 8))) {
      i += 12;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      flush();
      out += kReplacementEscape;
      i += 6;
      plain = i;
    } else {
      // Malformed digits (unit -1) also come here and stay in the text for the parser to reject.
      i += 2;  // the hex digits are plain ASCII
    }
  }
  flush();
  return out;
}

bool mayNeedJsonRepair(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = byteAt(text, i);
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(text, i);
      if (length == 0) return true;
      i += length - 1;
    } else if (c == '\\' && i + 2 < text.size() && text[i + 1] == 'u' &&
               (text[i + 2] == 'd' || text[i + 2] == 'D')) {
      return true;
    }
  }
  return false;
}

}  // namespace velto
