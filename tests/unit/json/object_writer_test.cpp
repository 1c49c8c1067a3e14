/*
 * Holds the JSON object writer to exact output, first by comparing literal text and then by
 * reading its output back with nlohmann's parser. The literal tests fix the escaping, both layouts
 * and the state after finishing. The round trip joins awkward pieces in pairs, which catches
 * faults at the seams between ordinary, escaped and invalid bytes. A small event handler collects
 * what the parser sees, so keys and values can be compared in order.
 */
#include "json/object_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto {
namespace {

// Cuts the string literal out of a one-member object. An empty value gives {"k":""}, eight
// characters; skipping 5 and taking 8 - 6 = 2 leaves the two quotes.
std::string compactString(std::string_view value) {
  const std::string object = ObjectWriter(JsonLayout::kCompact).add("k", value).finish();
  // Strip {"k": and } to leave the string literal.
  return object.substr(5, object.size() - 6);
}

TEST(ObjectWriter, EscapesStrings) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;  // the JSON string literal, quotes included
  };
  // Some literals are split because a hex escape takes in every hex digit after it, so a following
  // "b" would become part of the byte. The control characters need an explicit length, since the
  // first is NUL.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain ASCII", "Az09 !#$%'()*+,-./:;=?@[]^_`{|}~", R"("Az09 !#$%'()*+,-./:;=?@[]^_`{|}~")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named control characters", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x00\x01\x0B\x1F", 4),
       R"("\u0000\u0001\u000b\u001f")"},
      {"DEL is kept", "\x7F", "\"\x7F\""},
      {"HTML characters", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"("a\u2028b\u2029c")"},
      // U+202A as escaped bytes, which the check takes for a bidirectional control character.
      // NOLINTNEXTLINE(misc-misleading-bidirectional)
      {"neighbours of the separators", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"valid non-ASCII", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF\""},
      {"stray byte",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"lone continuation byte", "\x80", R"("\ufffd")"},
      {"truncated sequence, one per byte",
       "\xE2\x82"
       "b",
       R"("\ufffd\ufffdb")"},
      {"truncated separator at the end", "\xE2\x80", R"("\ufffd\ufffd")"},
      {"overlong form", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid then valid", "\xFF\xC3\xA9<", "\"\\ufffd\xC3\xA9\\u003c\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compactString(c.value), c.want) << c.name;
  }
}

TEST(ObjectWriter, LayoutsByteForByte) {
  // The type of the argument decides the form: text is quoted and escaped, while a std::uint64_t
  // is written as bare digits.
  const auto write = [](JsonLayout layout) {
    return ObjectWriter(layout)
        .add("mcid", "M<1>")
        .add("Seq", std::uint64_t{42})
        .add("cal_yn", "")
        .add("max", UINT64_MAX)
        .add("zero", std::uint64_t{0})
        .finish();
  };
  EXPECT_EQ(
      write(JsonLayout::kCompact),
      R"({"mcid":"M\u003c1\u003e","Seq":42,"cal_yn":"","max":18446744073709551615,"zero":0})");
  EXPECT_EQ(write(JsonLayout::kIndented),
            "{\n"
            "    \"mcid\": \"M\\u003c1\\u003e\",\n"
            "    \"Seq\": 42,\n"
            "    \"cal_yn\": \"\",\n"
            "    \"max\": 18446744073709551615,\n"
            "    \"zero\": 0\n"
            "}");
  EXPECT_EQ(ObjectWriter(JsonLayout::kIndented).add("a", "x").finish(), "{\n    \"a\": \"x\"\n}");
  EXPECT_EQ(ObjectWriter(JsonLayout::kCompact).finish(), "{}");
  // Without members the indented layout adds no line break either.
  EXPECT_EQ(ObjectWriter(JsonLayout::kIndented).finish(), "{}");
  EXPECT_EQ(ObjectWriter(JsonLayout::kCompact).add("", "").finish(), R"({"":""})");
  EXPECT_EQ(ObjectWriter(JsonLayout::kCompact).add("a&b", "").finish(), R"({"a\u0026b":""})");
}

TEST(ObjectWriter, FinishStartsAFreshObject) {
  // Finished in place, the next object reuses the storage of a longer one before it.
  for (const bool inPlace : {false, true}) {
    ObjectWriter writer(JsonLayout::kIndented, 8);  // a small capacity makes the text grow
    const auto finish = [&] {
      // Copied into a string at once, because the next object may overwrite the storage that an
      // in-place result refers to.
      return inPlace ? std::string(writer.finishInPlace()) : writer.finish();
    };
    // The inner parentheses keep the comma operator from being read as a macro argument separator;
    // add() runs before finish().
    EXPECT_EQ((writer.add("first", "1"), finish()), "{\n    \"first\": \"1\"\n}") << inPlace;
    EXPECT_EQ(finish(), "{}") << inPlace;
    EXPECT_EQ((writer.add("second", std::uint64_t{2}), finish()), "{\n    \"second\": 2\n}")
        << inPlace;
    EXPECT_EQ((writer.add("a", "b"), finish()), "{\n    \"a\": \"b\"\n}") << inPlace;
  }
}

// What an independent parser reads from a flat object: its keys, strings and unsigned numbers
// in order; any other value stops the parse. Events rather than nlohmann's tree, whose code makes
// the armhf compiler print ABI notes.
struct Reading {
  // Keys and values share one list in the order they are met: {"k":"v","n":5} would give k, v, n,
  // 5. A callback that returns false ends the parse, and sax_parse then returns false.
  std::vector<std::string> tokens;
  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(nlohmann::json::number_integer_t) { return false; }
  bool number_unsigned(nlohmann::json::number_unsigned_t n) {
    tokens.push_back(std::to_string(n));
    return true;
  }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return false; }
  bool string(std::string& text) {
    tokens.push_back(text);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string& text) { return string(text); }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

// Every pair of awkward pieces, written and parsed back: the text must be valid JSON whose
// strings are the originals, with invalid bytes read back as U+FFFD.
TEST(ObjectWriter, ParsesBackToTheSameStrings) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Piece {
    std::string raw;
    std::string read;
  };
  // No piece may start with a continuation byte (0x80 to 0xBF). The expected reading of a pair is
  // the two readings joined, which fails if the second piece completes the first: "\xC2" followed
  // by "\x80" would be valid U+0080, not two replacements.
  std::vector<Piece> pieces = {
      {"a", "a"},
      {"\"", "\""},
      {"\\", "\\"},
      {"/", "/"},
      {"<", "<"},
      {">", ">"},
      {"&", "&"},
      {"\x7F", "\x7F"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", fffd},
      {"\xE2\x82", fffd + fffd},
      {"\xC2", fffd},
      {"\xED\xBF\xBF", fffd + fffd + fffd},
  };
  for (int c = 0; c < 0x20; ++c) {
    pieces.push_back({std::string(1, static_cast<char>(c)), std::string(1, static_cast<char>(c))});
  }
  for (const Piece& a : pieces) {
    for (const Piece& b : pieces) {
      const std::string raw = a.raw + b.raw;
      const std::string read = a.read + b.read;
      for (const JsonLayout layout : {JsonLayout::kCompact, JsonLayout::kIndented}) {
        // The same raw text serves as key and value, so both go through the escaping; the number
        // after them shows that the string ended where it should.
        const std::string text = ObjectWriter(layout).add(raw, raw).add("n", UINT64_MAX).finish();
        Reading reading;
        ASSERT_TRUE(nlohmann::json::sax_parse(text, &reading)) << text;
        const std::vector<std::string> want = {read, read, "n", "18446744073709551615"};
        EXPECT_EQ(reading.tokens, want) << text;
        // No piece contains a space, so one found here would come from the layout. A raw line
        // break or HTML character would mean a missed escape.
        if (layout == JsonLayout::kCompact) {
          EXPECT_EQ(text.find_first_of("\n <>&"), std::string::npos) << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velto
