/*
 * Trims, splits and compares text by ASCII rules alone, so the process locale has no influence.
 * The pieces returned are views into the caller's characters, and they hold only while that text
 * lives.
 */
#include "util/text.hpp"

namespace velto {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // Without a further "\n" the rest was the last line; otherwise end + 1 drops the "\n" too, so
    // "a\n\nb" gives "a", "" and "b".
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t position = 0;
  while (position < text.size()) {
    while (position < text.size() && isSpace(text[position])) ++position;
    const std::size_t start = position;
    while (position < text.size() && !isSpace(text[position])) ++position;
    // Trailing white space leaves position == start here, which must not add an empty piece.
    if (position > start) fields.push_back(text.substr(start, position - start));
  }
  return fields;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithIgnoringAsciiCase(a, b);
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (foldAsciiCase(text[i]) != foldAsciiCase(prefix[i])) return false;
  }
  return true;
}

}  // namespace velto
