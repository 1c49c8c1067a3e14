#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "json/field_table.hpp"
#include "json/plain_ascii.hpp"

namespace velto {

[[gnu::always_inline]] inline bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads, in one pass, a flat JSON object of plain strings (no escape, no control character,
// well-formed UTF-8), unsigned integers and nulls: the form records take. For each member
// whose name the table knows, in document order, calls text(field, view into the text) or
// number(field, value); a callback returns false to give up. Returns false for anything else
// (another value, an escape, malformed text), which the caller leaves to the JSON library, the
// one that words errors; the callbacks made until then are to be discarded.
template <class OnText, class OnNumber>
[[gnu::always_inline]] inline bool readFlatObject(std::string_view text, const FieldTable& table,
                                                  OnText&& onText, OnNumber&& onNumber) {
  std::size_t i = 0;
  // Records come with their members in the order of the fields, so the field after the last
  // one found is tried before the table.
  std::size_t expected = 0;
  const auto skipSpace = [&]() __attribute__((always_inline)) {
    while (i < text.size() && isJsonSpace(text[i])) ++i;
  };
  const auto take = [&](char c) __attribute__((always_inline)) {
    if (i >= text.size() || text[i] != c) {
      skipSpace();
      if (i >= text.size() || text[i] != c) return false;
    }
    ++i;
    return true;
  };
  if (!take('{')) return false;
  if (take('}')) {
    skipSpace();
    return i == text.size();
  }
  for (;;) {
    if (!take('"')) return false;
    std::size_t field = FieldTable::kNone;
    std::size_t keyEnd = std::string_view::npos;
    if (expected < table.size() && table.plainNamed(expected)) {
      // The expected key written as it stands, followed by the closing quote.
      const std::string& key = table.key(expected);
      if (text.size() - i > key.size() && text[i + key.size()] == '"' &&
          text.compare(i, key.size(), key) == 0) {
        field = expected;
        keyEnd = i + key.size();
      }
    }
    if (keyEnd == std::string_view::npos) {
      keyEnd = plainStringEnd(text, i);
      if (keyEnd == std::string_view::npos) return false;
      field = table.find(text.substr(i, keyEnd - i));
    }
    expected = field == FieldTable::kNone ? table.size() : field + 1;
    i = keyEnd + 1;
    if (!take(':')) return false;
    skipSpace();
    if (i >= text.size()) return false;
    const char first = text[i];
    if (first == '"') {
      const std::size_t end = plainStringEnd(text, i + 1);
      if (end == std::string_view::npos) return false;
      if (field != FieldTable::kNone && !onText(field, text.substr(i + 1, end - i - 1)))
        return false;
      i = end + 1;
    } else if (first >= '0' && first <= '9') {
      std::uint64_t number = 0;
      const char* const digits = text.data() + i;
      const auto [end, error] = std::from_chars(digits, text.data() + text.size(), number);
      if (error != std::errc()) return false;  // beyond 64 bits
      const auto length = static_cast<std::size_t>(end - digits);
      if (first == '0' && length > 1) return false;  // a leading zero is malformed
      i += length;
      if (i < text.size() && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) return false;
      if (field != FieldTable::kNone && !onNumber(field, number)) return false;
    } else if (text.substr(i, 4) == "null") {
      i += 4;
    } else {
      return false;
    }
    if (take(',')) continue;
    if (!take('}')) return false;
    skipSpace();
    return i == text.size();
  }
}

}  // namespace velto
