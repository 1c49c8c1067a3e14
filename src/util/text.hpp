#pragma once

#include <string_view>
#include <vector>

namespace velto {

// True for the ASCII white-space characters: blank, tab, line feed, vertical tab, form feed,
// carriage return.
bool isSpace(char c);

// The text without leading and trailing white space.
std::string_view trimSpace(std::string_view text);

// The text cut at every "\n" (a final empty piece after a trailing "\n" is dropped).
std::vector<std::string_view> splitLines(std::string_view text);

// The text cut at runs of white space, empty pieces dropped.
std::vector<std::string_view> splitFields(std::string_view text);

// The ASCII letter in lower case; every other byte as it is.
constexpr char foldAsciiCase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the two texts are equal when ASCII letters are folded to lower case.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Whether text begins with prefix when ASCII letters are folded to lower case.
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

}  // namespace velto
