#include "json/record_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/utf8.hpp"

namespace velto {
namespace {

// Three fields in the shapes the journal uses: lower-case and upper-case string keys and the
// one unsigned member. Every field starts non-empty, so that a member that must not reach it
// shows.
struct Sample {
  std::string mcid = "old-mcid";
  std::string co2 = "old-co2";
  std::uint64_t seq = 7;
};

bool operator==(const Sample& a, const Sample& b) {
  return a.mcid == b.mcid && a.co2 == b.co2 && a.seq == b.seq;
}

std::ostream& operator<<(std::ostream& out, const Sample& s) {
  return out << "{mcid=\"" << s.mcid << "\" co2=\"" << s.co2 << "\" seq=" << s.seq << "}";
}

Status decodeSample(std::string_view text, Sample& sample) {
  return RecordDecoder()
      .field("mcid", sample.mcid)
      .field("CO2", sample.co2)
      .field("Seq", sample.seq)
      .decode(text);
}

TEST(RecordDecoder, AcceptedDocuments) {
  struct Case {
    const char* name;
    std::string text;
    Sample want;
  };
  const Sample old;
  const Case cases[] = {
      {"exact keys", R"({"mcid":"A","CO2":"B","Seq":42})", {"A", "B", 42}},
      {"keys in other letter case", R"({"MCID":"A","co2":"B","seq":42})", {"A", "B", 42}},
      {"mixed letter case", R"({"mCiD":"A","sEQ":1})", {"A", "old-co2", 1}},
      {"top-level null", "null", old},
      {"top-level null with blanks", " \r\n\tnull\n", old},
      {"empty object", "{}", old},
      {"null members", R"({"mcid":null,"CO2":null,"Seq":null})", old},
      {"absent members", R"({"other":"x"})", old},
      {"later duplicate wins", R"({"mcid":"A","MCID":"B"})", {"B", "old-co2", 7}},
      {"later exact duplicate wins", R"({"MCID":"B","mcid":"A"})", {"A", "old-co2", 7}},
      {"null after a value keeps it",
       R"({"mcid":"A","mcid":null,"Seq":3,"seq":null})",
       {"A", "old-co2", 3}},
      {"unknown members of any type",
       R"({"x":[1,{"y":true}],"z":-1.5e300,"w":-3,"v":false,
          "u":null,"t":{},"mcid":"A"})",
       {"A", "old-co2", 7}},
      {"field names nested below the top level",
       R"({"in":{"mcid":"X","Seq":"bad"},"m":[{"CO2":1}]})", old},
      {"nested then top-level", R"({"in":{"mcid":"X"},"mcid":"A"})", {"A", "old-co2", 7}},
      {"empty strings", R"({"mcid":"","CO2":""})", {"", "", 7}},
      {"Seq zero", R"({"Seq":0})", {"old-mcid", "old-co2", 0}},
      {"Seq at the unsigned 64-bit maximum",
       R"({"Seq":18446744073709551615})",
       {"old-mcid", "old-co2", UINT64_MAX}},
      {"escapes in values",
       R"({"mcid":"q\"b\\s\/n\n\u00e9\u20ac"})",
       {"q\"b\\s/n\n\xC3\xA9\xE2\x82\xAC", "old-co2", 7}},
      {"escapes in keys", R"({"m\u0063id":"A"})", {"A", "old-co2", 7}},
      {"NUL escape kept", R"({"mcid":"a\u0000b"})", {std::string("a\0b", 3), "old-co2", 7}},
  };
  for (const Case& c : cases) {
    Sample got;
    const Status status = decodeSample(c.text, got);
    EXPECT_TRUE(status.ok()) << c.name << ": " << (status ? "" : status.error().message);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Flat objects of plain strings and integers take a quicker path than other documents. The same
// document with an ignored nested member in front goes the library's way, and must come out the
// same, accepted or not.
TEST(RecordDecoder, FlatDocumentsDecodeAsTheLibraryDoes) {
  const std::string documents[] = {
      R"({"mcid":"A","CO2":"B","Seq":42})",
      " \t{ \"mcid\" : \"A\" ,\r\n\"seq\":0 }\n",
      R"({"mcid":"a","MCID":"b","Mcid":null,"other":"x","n":12,"u":null})",
      R"({"mcid":"cafÃ© â¬ ð","CO2":""})",
      R"({"":"","Seq":18446744073709551615})",
      R"({"mcid":"Ã"})",       // invalid UTF-8
      R"({"mcid":"a\/b"})",    // an escape
      R"({"m\u0063id":"A"})",  // an escape in a key
      R"({"Seq":01})",         // leading zero
      R"({"Seq":0})",
      R"({"Seq":-0})",
      R"({"Seq":18446744073709551616})",
      R"({"Seq":1.0})",
      R"({"Seq":1e3})",
      R"({"Seq":"1"})",
      R"({"mcid":1})",
      R"({"mcid":true})",
      R"({"other":true,"x":false})",
      R"({"mcid":nullx})",
      R"({"mcid":"A",})",
      R"({"mcid" "A"})",
      R"({"mcid":"A"} x)",
      R"({"mcid":"A"}{})",
      R"({"mcid":"A)",
      "{\"mcid\":\"a\tb\"}",                  // a control character
      std::string("{\"mcid\":\"A\"}\0", 13),  // NUL after the object
      R"({"mcid":"A")",
  };
  for (const std::string& flat : documents) {
    const std::size_t open = flat.find('{');
    const bool empty = flat.find_first_not_of(" \t\r\n", open + 1) == flat.find('}', open);
    const std::string nested =
        flat.substr(0, open + 1) + R"("~":[0])" + (empty ? "" : ",") + flat.substr(open + 1);
    Sample quick;
    Sample slow;
    const Status quickStatus = decodeSample(flat, quick);
    const Status slowStatus = decodeSample(nested, slow);
    EXPECT_EQ(quickStatus.ok(), slowStatus.ok()) << flat;
    EXPECT_EQ(quick, slow) << flat;
  }
}

TEST(RecordDecoder, ExactKeyChoosesBetweenFieldsThatDifferOnlyInCase) {
  struct Case {
    const char* text;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {R"({"NAME":"x"})", "", "x"},
      {R"({"name":"x"})", "x", ""},
      {R"({"Name":"x"})", "x", ""},  // no exact match: the field added first
  };
  for (const Case& c : cases) {
    std::string lower;
    std::string upper;
    ASSERT_TRUE(RecordDecoder().field("name", lower).field("NAME", upper).decode(c.text).ok());
    EXPECT_EQ(lower, c.lower) << c.text;
    EXPECT_EQ(upper, c.upper) << c.text;
  }
}

TEST(RecordDecoder, RejectedDocumentsLeaveTheFieldsAlone) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // part of the error message
  };
  const Case cases[] = {
      // A string field given another type; the message names the field and the type.
      {"number for a string", R"({"mcid":12})", R"(field "mcid" takes a string, got number 12)"},
      {"bool for a string", R"({"CO2":true})", R"(field "CO2" takes a string, got bool)"},
      {"array for a string", R"({"mcid":["A"]})", "got array"},
      {"object for a string", R"({"mcid":{"v":"A"}})", "got object"},
      {"member spelled otherwise", R"({"MCID":1})", R"(field "mcid" (member "MCID"))"},
      // Seq takes only a plain unsigned integer literal.
      {"quoted Seq", R"({"Seq":"12"})", "takes an unsigned 64-bit integer, got string"},
      {"fractional Seq", R"({"Seq":1.5})", "got number 1.5"},
      {"whole Seq written as a fraction", R"({"Seq":1.0})", "got number 1.0"},
      {"Seq with exponent", R"({"Seq":1e3})", "got number 1e3"},
      {"negative Seq", R"({"Seq":-1})", "got number -1"},
      {"negative zero Seq", R"({"Seq":-0})", "got number -0"},
      {"Seq beyond 64 bits", R"({"Seq":18446744073709551616})", "got number 18446744073709551616"},
      {"bool Seq", R"({"seq":true})", "got bool"},
      {"array Seq", R"({"Seq":[1]})", "got array"},
      // The first type error in document order is the one reported, and the good members
      // before and after it are not stored.
      {"first type error", R"({"mcid":"A","Seq":"1","CO2":2})", R"(field "Seq")"},
      {"type error after a good duplicate", R"({"mcid":"A","mcid":5})", R"(field "mcid")"},
      // Top-level values other than an object or null.
      {"top-level array", R"([{"mcid":"A"}])",
       "top-level value must be an object or null, got array"},
      {"top-level string", R"("mcid")", "got string"},
      {"top-level number", "12", "got number 12"},
      {"top-level bool", "true", "got bool"},
      // Malformed text: the parser's own account, which wins over any type error.
      // nlohmann-json 3.11.2 says "unexpected end of input", 3.11.3 "attempting to parse an empty
      // input".
      {"empty text", "", "parse error at line 1, column 1"},
      {"blanks only", " \n", "unexpected end of input"},
      {"unclosed object", R"({"mcid":"A")", "syntax error"},
      {"syntax error after a type error", R"({"mcid":1,)", "syntax error"},
      {"type error then a bad top level", R"([1,)", "syntax error"},
      {"trailing comma", R"({"mcid":"A",})", "syntax error"},
      {"missing colon", R"({"mcid" "A"})", "syntax error"},
      {"bare key", R"({mcid:"A"})", "syntax error"},
      {"single quotes", R"({'mcid':'A'})", "syntax error"},
      {"second value", R"({"mcid":"A"} {})", "syntax error"},
      {"trailing text", R"({"mcid":"A"} x)", "syntax error"},
      {"literal cut short", "nul", "syntax error"},
      {"literal in capitals", "NULL", "syntax error"},
      {"comment", "/**/{}", "syntax error"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"raw control character in a string", "{\"mcid\":\"a\x01\"}", "syntax error"},
      {"unknown escape", R"({"mcid":"\x"})", "syntax error"},
      {"short unicode escape", R"({"mcid":"\u12"})", "syntax error"},
      {"leading zero", R"({"Seq":01})", "syntax error"},
      {"plus sign", R"({"Seq":+1})", "syntax error"},
      {"bare fraction", R"({"Seq":.5})", "syntax error"},
      {"fraction without digits", R"({"Seq":1.})", "syntax error"},
      {"invalid UTF-8 outside a string", "{\"mcid\":\"A\"}\xFF", "syntax error"},
      {"NUL byte after the value", std::string("{}\0", 3), "NUL byte"},
      {"NUL byte inside the value", std::string("{\"mcid\":\0\"A\"}", 13), "syntax error"},
      {"raw NUL byte in a string", std::string("{\"mcid\":\"\0\"}", 12), "syntax error"},
      // The parser refuses numbers beyond the range of a double, even in members we ignore.
      {"number overflow", R"({"x":1e400})", "number overflow"},
  };
  for (const Case& c : cases) {
    Sample got;
    const Status status = decodeSample(c.text, got);
    ASSERT_FALSE(status.ok()) << c.name;
    const std::string& message = status.error().message;
    EXPECT_NE(message.find(c.want), std::string::npos) << c.name << ": " << message;
    EXPECT_TRUE(message.starts_with("json: ")) << c.name << ": " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find("[json.exception"), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(got, Sample()) << c.name;
  }
}

TEST(RecordDecoder, InvalidTextInStringsBecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string inner;  // the bytes between the quotes of the "mcid" member
    std::string want;
  };
  const Case cases[] = {
      {"stray byte",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"lone continuation byte", "\x80", fffd},
      {"truncated sequence, one per byte",
       "\xE2\x82"
       "b",
       fffd + fffd + "b"},
      {"truncated sequence at the end", "\xF0\x9F\x98", fffd + fffd + fffd},
      {"overlong form", "\xC0\xAF", fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"valid text is kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"lone high surrogate escape", R"(\ud800)", fffd},
      {"lone low surrogate escape", R"(a\uDC00b)", "a" + fffd + "b"},
      {"high surrogate before a letter", R"(\ud800x)", fffd + "x"},
      {"high surrogate before another escape", R"(\ud800\u0041)", fffd + "A"},
      {"two high surrogates then a low one", R"(\ud800\ud800\udc00)", fffd + "\xF0\x90\x80\x80"},
      {"surrogate pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"escaped backslash before u", R"(\\ud800)", R"(\ud800)"},
      {"after an escaped quote", R"(\"\ud800)", "\"" + fffd},
  };
  for (const Case& c : cases) {
    std::string mcid;
    const Status status =
        RecordDecoder().field("mcid", mcid).decode("{\"mcid\":\"" + c.inner + "\"}");
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message;
    EXPECT_EQ(mcid, c.want) << c.name;
  }

  // In a member name the replacement makes a name that matches no field.
  std::string mcid;
  ASSERT_TRUE(
      RecordDecoder().field("mcid", mcid).decode("{\"mc\xFFid\":\"X\",\"mcid\":\"A\"}").ok());
  EXPECT_EQ(mcid, "A");
}

TEST(RecordDecoder, NestingIsLimitedWithoutCrashing) {
  const auto nested = [](std::size_t depth) {
    // An object of depth 1 holding arrays down to the given depth, then a field.
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           R"(,"mcid":"A"})";
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"100000 open brackets", std::string(100000, '['), false},
      {"100000 open objects",
       [] {
         std::string text;
         for (int i = 0; i < 100000; ++i) text += R"({"a":)";
         return text;
       }(),
       false},
      {"100000 balanced brackets", std::string(100000, '[') + std::string(100000, ']'), false},
      {"at the limit", nested(RecordDecoder::kMaxDepth), true},
      {"one level beyond", nested(RecordDecoder::kMaxDepth + 1), false},
  };
  for (const Case& c : cases) {
    std::string mcid;
    const Status status = RecordDecoder().field("mcid", mcid).decode(c.text);
    ASSERT_EQ(status.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(mcid, "A") << c.name;
    } else {
      EXPECT_NE(status.error().message.find("nesting deeper than"), std::string::npos)
          << c.name << ": " << status.error().message;
    }
  }
}

TEST(RecordDecoder, MegabyteDocuments) {
  const std::string big(1 << 20, 'v');
  std::string mcid;
  std::uint64_t seq = 0;
  RecordDecoder decoder;
  decoder.field("mcid", mcid).field("Seq", seq);

  ASSERT_TRUE(decoder.decode(R"({"pad":")" + big + R"(","mcid":")" + big + R"(","Seq":5})").ok());
  EXPECT_EQ(mcid, big);
  EXPECT_EQ(seq, 5u);

  std::string numbers = R"({"list":[0)";
  while (numbers.size() < (1u << 20)) numbers += ",123456789";
  ASSERT_TRUE(decoder.decode(numbers + R"(],"Seq":6})").ok());
  EXPECT_EQ(seq, 6u);

  // The parser quotes the token it stopped at; a megabyte of it must not reach the log line.
  const Status unterminated = decoder.decode(R"({"mcid":")" + big);
  ASSERT_FALSE(unterminated.ok());
  EXPECT_LT(unterminated.error().message.size(), 400u) << unterminated.error().message;
}

// decode() leaves a field no member reached as it was, decodeWhole() clears it; neither changes
// a field on an error. Both on the one-pass path (plain members) and on the library's (an escape).
TEST(RecordDecoder, FieldsNoMemberReached) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"plain", R"({"a":"new"})", true},
      {"escaped", R"({"a":"n\u0065w"})", true},
      {"broken", R"({"a":"new")", false},
  };
  for (const Case& c : cases) {
    for (const bool whole : {false, true}) {
      std::string a = "old a";
      std::string b = "old b";
      std::uint64_t n = 7;
      RecordDecoder decoder;
      decoder.field("a", a).field("b", b).field("n", n);
      const Status status = whole ? decoder.decodeWhole(c.text) : decoder.decode(c.text);
      ASSERT_EQ(status.ok(), c.ok) << c.name;
      const bool cleared = whole && c.ok;
      EXPECT_EQ(a, c.ok ? "new" : "old a") << c.name << (whole ? ", whole" : "");
      EXPECT_EQ(b, cleared ? "" : "old b") << c.name << (whole ? ", whole" : "");
      EXPECT_EQ(n, cleared ? 0u : 7u) << c.name << (whole ? ", whole" : "");
    }
  }
}

// A member finds its field among many, by exact key first and then by letter case, in a decoder
// used again and again.
TEST(RecordDecoder, MembersFindTheirFieldAmongMany) {
  struct Case {
    std::string text;
    std::size_t field;  // kNone when no field takes the member
  };
  constexpr std::size_t kNone = 103;
  const Case cases[] = {
      {R"({"name":"v"})", 0},   {R"({"NAME":"v"})", 1},     {R"({"Name":"v"})", 102},
      {R"({"nAmE":"v"})", 0},   {R"({"f2":"v"})", 2},       {R"({"F57":"v"})", 57},
      {R"({"f101":"v"})", 101}, {R"({"f102":"v"})", kNone}, {R"({"f1":"v"})", kNone},
      {R"({"":"v"})", kNone},   {R"({"nam":"v"})", kNone},  {R"({"names":"v"})", kNone},
  };
  {
    std::vector<std::string> values(kNone);
    RecordDecoder decoder;
    decoder.field("name", values[0]).field("NAME", values[1]);
    for (std::size_t i = 2; i < 102; ++i) decoder.field("f" + std::to_string(i), values[i]);
    decoder.field("Name", values[102]);  // differs from the first only in case
    for (const Case& c : cases) {
      decoder.clearFields();
      ASSERT_TRUE(decoder.decode(c.text).ok()) << c.text;
      for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i], i == c.field ? "v" : "") << c.text << " field " << i;
      }
    }
  }
}

}  // namespace
}  // namespace velto

namespace velto {
namespace {

// Error texts reach the console: they must be valid UTF-8 even when the input was not.
TEST(RecordDecoder, ErrorTextIsValidUtf8) {
  std::string text;
  const Status status = RecordDecoder().field("a", text).decode(std::string("\xff\xfe{\"a", 5));
  ASSERT_FALSE(status);
  const std::string& message = status.error().message;
  EXPECT_EQ(replaceInvalidUtf8(message), message);
}

}  // namespace
}  // namespace velto
