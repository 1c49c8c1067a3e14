#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velto {

// The JSON that trust documents (root documents, signature files) are written in: a subset with
// exactly one serialisation of each value, so that a signature can cover the value rather than
// the text it came in.
//
// - Values: objects, arrays, strings, true, false, null and non-negative integers up to 2^64-1
//   written in plain decimal without leading zeros. No fraction, exponent or minus sign.
// - Strings hold printable ASCII only (0x20-0x7E); the only escapes are \" and \\.
// - No object holds a name twice.
// - White space (blank, tab, line feed, carriage return) is allowed between tokens when read;
//   the canonical form has none and sorts each object's members by the bytes of their names.
// - Nesting is bounded by kCanonicalJsonMaxDepth.
struct JsonMember;

struct JsonValue {
  enum class Kind : std::uint8_t { kNull, kBool, kInteger, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t integer = 0;
  std::string text;
  std::vector<JsonValue> items;     // an array's, in order
  std::vector<JsonMember> members;  // an object's, sorted by name

  // The member of an object by name; nullptr when there is none (or this is no object).
  [[nodiscard]] const JsonValue* find(std::string_view name) const;
  // The first member of an object whose name is not among names; nullptr when there is none.
  [[nodiscard]] const JsonMember* memberOutside(
      std::initializer_list<std::string_view> names) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Containers nested deeper than this are refused; a top-level object is level 1.
inline constexpr std::size_t kCanonicalJsonMaxDepth = 8;

// Reads text as one value of the subset above (white space around it allowed). The error names
// what broke the rules and the byte offset where.
Result<JsonValue> parseCanonicalJson(std::string_view text);

// The value's one serialisation: no white space, members sorted by name.
std::string canonicalJson(const JsonValue& value);

// A value made in code: a string, an integer, a boolean, an array, an object (members sorted by
// name here; names must be distinct).
JsonValue jsonString(std::string text);
JsonValue jsonInteger(std::uint64_t integer);
JsonValue jsonBool(bool value);
JsonValue jsonArray(std::vector<JsonValue> items);
JsonValue jsonObject(std::vector<JsonMember> members);

}  // namespace velto
