/*
 * Parses, ranks and prints semantic versions. Parsing takes the text apart from its end: first the
 * build metadata, then the pre-release, then the three numbers, and the first problem found
 * becomes an error that quotes the whole text. Comparing and printing work on the parsed fields
 * alone; comparing relies on the ban on leading zeros that parsing enforces.
 */
#include "util/semver.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

namespace velto {
namespace {

// Quotes a text for a one-line message: control and non-ASCII bytes, '"' and '\' are escaped,
// since the text may come from a downloaded document.
std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xc3 would be negative and its shifted value would
    // index kHex out of range; as unsigned it is written \xc3.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte >= 0x7f) {
      out.append("\\x");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

Error invalid(std::string_view text, std::string_view problem) {
  return Error{"invalid semantic version " + quote(text) + ": " + std::string(problem)};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isIdentifierChar(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// True for an empty text too, so both parsers reject empty pieces before they ask.
bool allDigits(std::string_view s) {
  for (const char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Splits at every '.', keeping empty pieces so that the caller can reject them.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = s.find('.');
    // With no dot left, the count is npos and the whole rest is taken, so "1.2." gives "1", "2"
    // and "".
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Takes the whole version in text only to quote it in errors; the number itself is read from part.
Result<std::uint64_t> parseNumber(std::string_view text, std::string_view part,
                                  std::string_view name) {
  const std::string label = std::string(name) + " number";
  if (part.empty()) return invalid(text, label + " is empty");
  if (!allDigits(part)) {
    return invalid(text, label + " " + quote(part) + " is not a decimal number");
  }
  if (part.size() > 1 && part.front() == '0') {
    return invalid(text, label + " " + quote(part) + " has a leading zero");
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : part) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value never wraps. 18446744073709551615 is read in full,
    // since its last digit 5 allows a value up to 1844674407370955161; with 6 the bound is one
    // lower and the text is refused.
    if (value > (kMax - digit) / 10) {
      return invalid(text, label + " " + quote(part) + " is above " + std::to_string(kMax));
    }
    value = value * 10 + digit;
  }
  return value;
}

enum class IdentifierKind { kPreRelease, kBuild };

// Reads dot-separated identifiers. Numeric pre-release identifiers must not have leading zeros;
// build identifiers may (a date or a counter such as "001").
Result<std::vector<std::string>> parseIdentifiers(std::string_view text, std::string_view part,
                                                  IdentifierKind kind) {
  const std::string_view name = kind == IdentifierKind::kPreRelease ? "pre-release" : "build";
  std::vector<std::string> identifiers;
  for (const std::string_view id : splitDots(part)) {
    if (id.empty()) return invalid(text, "empty " + std::string(name) + " identifier");
    for (const char c : id) {
      if (!isIdentifierChar(c)) {
        return invalid(text, std::string(name) + " identifier " + quote(id) +
                                 " has a character other than [0-9A-Za-z-]");
      }
    }
    // Refuses "01" but lets "0" and "0a" pass. compareIdentifiers ranks numbers by their digit
    // count and would misplace "01" against "2" without this.
    if (kind == IdentifierKind::kPreRelease && id.size() > 1 && id.front() == '0' &&
        allDigits(id)) {
      return invalid(text, std::string(name) + " identifier " + quote(id) + " has a leading zero");
    }
    // Copies the characters, so the result does not depend on the parsed text staying alive.
    identifiers.emplace_back(id);
  }
  return identifiers;
}

template <class T>
int threeWay(const T& a, const T& b) {
  if (a < b) return -1;
  return b < a ? 1 : 0;
}

// Numeric identifiers rank below alphanumeric ones and compare by value; without leading
// zeros the shorter digit string is the smaller number, whatever its length.
int compareIdentifiers(const std::string& a, const std::string& b) {
  const bool aNumeric = allDigits(a);
  const bool bNumeric = allDigits(b);
  if (aNumeric != bNumeric) return aNumeric ? -1 : 1;
  // "9" ranks below "10" because it is shorter. Nothing is converted to an integer, so long
  // identifiers cannot overflow.
  if (aNumeric && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // At equal length the text order is also the number order; compare may return any magnitude,
  // which threeWay brings to -1, 0 or 1.
  return threeWay(a.compare(b), 0);
}

void appendJoined(std::string& out, char lead, const std::vector<std::string>& identifiers) {
  if (identifiers.empty()) return;
  out.push_back(lead);
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    if (i > 0) out.push_back('.');
    out.append(identifiers[i]);
  }
}

}  // namespace

Result<SemVer> parseSemVer(std::string_view text) {
  if (text.empty()) return invalid(text, "empty text");

  // The core holds only digits and dots, so the first '-' starts the pre-release, and the first
  // '+' starts the build metadata even when the pre-release holds hyphens.
  std::string_view rest = text;
  std::string_view build;
  // The build goes first because it may hold hyphens: in "1.0.0+a-b" the '-' starts no
  // pre-release.
  const std::size_t plus = rest.find('+');
  const bool hasBuild = plus != std::string_view::npos;
  // The flag keeps "1.0.0+" apart from "1.0.0": the former still reaches parseIdentifiers, which
  // refuses its empty identifier.
  if (hasBuild) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  std::string_view preRelease;
  const std::size_t minus = rest.find('-');
  const bool hasPreRelease = minus != std::string_view::npos;
  if (hasPreRelease) {
    preRelease = rest.substr(minus + 1);
    rest = rest.substr(0, minus);
  }

  const std::vector<std::string_view> core = splitDots(rest);
  if (core.size() != 3) return invalid(text, "expected MAJOR.MINOR.PATCH");
  SemVer version;
  VELTO_TRY_ASSIGN(version.major, parseNumber(text, core[0], "major"));
  VELTO_TRY_ASSIGN(version.minor, parseNumber(text, core[1], "minor"));
  VELTO_TRY_ASSIGN(version.patch, parseNumber(text, core[2], "patch"));

  if (hasPreRelease) {
    VELTO_TRY_ASSIGN(version.preRelease,
                     parseIdentifiers(text, preRelease, IdentifierKind::kPreRelease));
  }
  if (hasBuild) {
    VELTO_TRY_ASSIGN(version.build, parseIdentifiers(text, build, IdentifierKind::kBuild));
  }
  return version;
}

int compareSemVer(const SemVer& a, const SemVer& b) {
  if (const int c = threeWay(a.major, b.major); c != 0) return c;
  if (const int c = threeWay(a.minor, b.minor); c != 0) return c;
  if (const int c = threeWay(a.patch, b.patch); c != 0) return c;

  // A release ranks above any of its pre-releases.
  if (a.preRelease.empty() || b.preRelease.empty()) {
    // false sorts before true, so a release against a pre-release gives 1, and two releases give
    // 0.
    return threeWay(a.preRelease.empty(), b.preRelease.empty());
  }
  const std::size_t common = std::min(a.preRelease.size(), b.preRelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const int c = compareIdentifiers(a.preRelease[i], b.preRelease[i]); c != 0) return c;
  }
  // When the shared identifiers are equal, the longer list ranks higher: "alpha" is below
  // "alpha.1".
  return threeWay(a.preRelease.size(), b.preRelease.size());
}

std::string toString(const SemVer& version) {
  std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                    std::to_string(version.patch);
  appendJoined(out, '-', version.preRelease);
  appendJoined(out, '+', version.build);
  return out;
}

}  // namespace velto
