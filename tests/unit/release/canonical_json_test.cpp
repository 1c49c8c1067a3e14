/*
 * Puts the canonical JSON reader and writer through two tables of cases. The first parses each
 * text, writes the value back and compares the result with the one form expected of it. The second
 * holds texts that the reader has to refuse, and looks for a telling fragment in each error
 * message.
 */
#include "release/canonical_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto {
namespace {

TEST(CanonicalJson, WritesOneFormWhateverTheSpacingAndOrder) {
  struct Case {
    const char* name;
    const char* text;
    const char* canonical;
  };
  // Two rows sit on a bound that the refusals below cross by one: 18446744073709551615 is 2^64-1,
  // and eight nested arrays pass where nine do not. Byte order puts B (0x42) ahead of a (0x61).
  const Case cases[] = {
      {"members sorted by bytes", R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
      {"spacing dropped", " {\n\t\"a\" : [ 1 , true , null ] ,\r\n \"b\":{}}\n",
       R"({"a":[1,true,null],"b":{}})"},
      {"escapes kept", R"(["q\"b\\"])", R"(["q\"b\\"])"},
      {"largest integer", "18446744073709551615", "18446744073709551615"},
      {"nested to the bound", "[[[[[[[[0]]]]]]]]", "[[[[[[[[0]]]]]]]]"},
  };
  for (const Case& c : cases) {
    const Result<JsonValue> value = parseCanonicalJson(c.text);
    ASSERT_TRUE(value.ok()) << c.name << ": " << value.error().message;
    const std::string canonical = canonicalJson(value.value());
    EXPECT_EQ(canonical, c.canonical) << c.name;
    // Parsing and writing the canonical text again must change nothing, or one value would have
    // two forms.
    EXPECT_EQ(canonicalJson(parseCanonicalJson(canonical).value()), canonical) << c.name;
  }
}

TEST(CanonicalJson, RefusesWhatHasNoSingleForm) {
  struct Case {
    const char* name;
    // A std::string, since the NUL row holds a zero byte: built without its explicit length, the
    // text would end there.
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"duplicate name", R"({"a":1,"b":2,"a":1})", "the member \"a\" twice in one object"},
      {"fraction", R"({"a":1.5})", "a number that is no integer"},
      {"exponent", R"([1e3])", "a number that is no integer"},
      {"negative", R"([-1])", "a negative number"},
      {"leading zero", R"([007])", "an integer with a leading zero"},
      {"above 64 bits", "18446744073709551616", "an integer above 2^64-1"},
      {"non-ASCII", "[\"caf\xc3\xa9\"]", "a byte 0xc3 that is no printable ASCII"},
      {"control character", std::string("[\"a\x01\"]"), "a byte 0x01"},
      {"NUL", std::string("[\"a\0\"]", 5), "a byte 0x00"},
      {"DEL", "[\"\x7f\"]", "a byte 0x7f"},
      {"unicode escape", R"(["\u0041"])", "an escape other than"},
      {"slash escape", R"(["\/"])", "an escape other than"},
      {"unterminated", R"(["abc)", "an unterminated string"},
      {"trailing comma", R"([1,])", "an unexpected byte 0x5d"},
      {"two values", "1 2", "text after the value"},
      {"empty", "", "no value"},
      {"too deep", "[[[[[[[[[0]]]]]]]]]", "nesting deeper than 8"},
      {"bare word", "nul", "an unexpected byte 0x6e"},
  };
  for (const Case& c : cases) {
    const Result<JsonValue> value = parseCanonicalJson(c.text);
    ASSERT_FALSE(value.ok()) << c.name;
    EXPECT_NE(value.error().message.find(c.error), std::string::npos)
        << c.name << ": " << value.error().message;
  }
}

}  // namespace
}  // namespace velto
