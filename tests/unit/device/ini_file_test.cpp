/*
 * Pins down the INI dialect that IniFile accepts, by parsing literal texts and comparing values or
 * exact error messages. The syntax and reference tests go through valueOf, which chains parse,
 * section and value and turns a failure into text. The remaining tests look at the Result objects
 * directly, because they check errors and size limits. Expansion of %(NAME)s references counts
 * towards parsing: a text whose values grow too large is refused by parse itself.
 */
#include "device/ini_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace velto {
namespace {

// Looks up one key and folds a parse or section error into the returned string, so a failure shows
// up as a readable mismatch. A key that does not exist gives "", the same as a key with an empty
// value. An empty section name reaches the keys that stand before the first header.
std::string valueOf(const std::string& text, const std::string& section, const std::string& key) {
  Result<IniFile> file = IniFile::parse(text);
  if (!file) return "<error: " + file.error().message + ">";
  Result<IniSection> found = file.value().section(section);
  if (!found) return "<error: " + found.error().message + ">";
  return found.value().value(key);
}

TEST(IniFile, ValueSyntax) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;  // value of K in [s]
  };
  // The order of the steps shows in the results. A comment is cut before quotes are removed: "a#b"
  // in quotes shrinks to "a with no closing quote, and an unpaired quote is kept. A continuation
  // drops the backslash, the line end and the next line's leading blanks, while the blank before
  // the backslash stays, giving "one two".
  const Case cases[] = {
      {"equals", "[s]\nK=v\n", "v"},
      {"colon", "[s]\nK: v\n", "v"},
      {"first delimiter wins", "[s]\nK = a:b=c\n", "a:b=c"},
      {"colon before equals", "[s]\nK:a=b\n", "a=b"},
      {"blanks dropped", "[s]\n  K \t=   spaced value \t\n", "spaced value"},
      {"hash comment", "[s]\nK = value # note\n", "value"},
      {"semicolon comment", "[s]\nK = value ; note\n", "value"},
      {"comment inside quotes", "[s]\nK = \"a#b\"\n", "\"a"},
      {"double quotes", "[s]\nK = \" padded \"\n", " padded "},
      {"single quotes", "[s]\nK = 'x'\n", "x"},
      {"mismatched quotes kept", "[s]\nK = \"x'\n", "\"x'"},
      {"unterminated quote kept", "[s]\nK = \"open\n", "\"open"},
      {"lone quote kept", "[s]\nK = \"\n", "\""},
      {"empty value", "[s]\nK =\n", ""},
      {"crlf", "[s]\r\nK = v\r\n", "v"},
      {"continuation", "[s]\nK = one \\\n    two\n", "one two"},
      {"continuation at end of file", "[s]\nK = v\\", "v\\"},
      {"last line without end", "[s]\nK = v", "v"},
      {"later key replaces", "[s]\nK = 1\nK = 2\n", "2"},
      {"sections merge", "[s]\nK = 1\n[t]\nX=0\n[s]\nL = 2\n", "1"},
      {"missing key", "[s]\nOTHER = 1\n", ""},
      {"key names exact", "[s]\nk = lower\n", ""},
      {"byte order mark", "\xEF\xBB\xBF[s]\nK = v\n", "v"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valueOf(c.text, "s", "K"), c.expected) << c.name;
  }
}

TEST(IniFile, References) {
  // A reference is looked up in its own section first and then among the keys above the first
  // header: ROOT is /local for [s] but /fsapp for [t]. Results are expanded again, so K4 goes
  // through K1 to /local/ctrl/deeper. An unknown name, a plain self-reference and an unclosed "%("
  // stay as written. K6 names itself twice and would double with every round, so its size is
  // capped at 1 MiB.
  const std::string text =
      "ROOT = /fsapp\n"
      "ONLYTOP = top\n"
      "[s]\n"
      "ROOT = /local\n"
      "K1 = %(ROOT)s/ctrl\n"
      "K2 = %(ONLYTOP)s\n"
      "K3 = %(MISSING)s/x\n"
      "K4 = %(K1)s/deeper\n"
      "K5 = %(K5)s\n"
      "K6 = %(K6)s%(K6)s\n"
      "K7 = 100%(\n"
      "[t]\n"
      "K1 = %(ROOT)s\n";
  EXPECT_EQ(valueOf(text, "s", "K1"), "/local/ctrl");
  EXPECT_EQ(valueOf(text, "s", "K2"), "top");
  EXPECT_EQ(valueOf(text, "s", "K3"), "%(MISSING)s/x");
  EXPECT_EQ(valueOf(text, "s", "K4"), "/local/ctrl/deeper");
  EXPECT_EQ(valueOf(text, "s", "K5"), "%(K5)s");
  EXPECT_LE(valueOf(text, "s", "K6").size(), std::size_t{1} << 20);  // ends, bounded
  EXPECT_EQ(valueOf(text, "s", "K7"), "100%(");
  EXPECT_EQ(valueOf(text, "t", "K1"), "/fsapp");
  EXPECT_EQ(valueOf(text, "", "ROOT"), "/fsapp");
}

TEST(IniFile, Errors) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because the binary case contains a zero byte that
    // would end the text early. Its explicit length of 10 stops after "zz" and leaves out the line
    // end.
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"no delimiter", "[s]\nK = 1\njunk\n", "line 3: key-value delimiter not found"},
      {"unclosed section", "[s\n", "line 1: unclosed section header"},
      {"empty section name", "[ ]\n", "line 1: empty section name"},
      {"empty key", "[s]\n= v\n", "line 2: empty key name"},
      {"binary", std::string("[s]\n\x01\x02\xff\x00zz\n", 10),
       "line 2: key-value delimiter not found"},
      {"continued line keeps its first number", "[s]\nK = \\\n1\nbad\n",
       "line 4: key-value delimiter not found"},
  };
  for (const Case& c : cases) {
    Result<IniFile> file = IniFile::parse(c.text);
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().message, c.error) << c.name;
  }
}

// 60 keys that each refer to themselves twice would reach the per-value bound every one,
// 60 MiB in all; the file is refused once its values pass 4 MiB together.
TEST(IniFile, TotalExpansionIsBounded) {
  std::string text = "[velto]\n";
  // Argument 0 is used three times, so i = 4 gives "K04 = %(K04)s%(K04)s".
  for (int i = 0; i < 60; ++i) text += fmt::format("K{0:02} = %(K{0:02})s%(K{0:02})s\n", i);
  Result<IniFile> file = IniFile::parse(text);
  ASSERT_FALSE(file);
  // Four values of at most 1 MiB cannot pass 4194304 bytes together, so K04, the fifth key, is the
  // earliest one that can.
  EXPECT_EQ(file.error().message,
            "references expand the values past 4194304 bytes in all (at key 'K04')");

  // Below the bound, values that reach the per-value bound are still read.
  Result<IniFile> three = IniFile::parse("[s]\nA = %(A)s%(A)s\nB = %(B)s%(B)s\nC = %(C)s%(C)s\n");
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_GT(three.value().section("s").value().value("C").size(), std::size_t{500000});
}

TEST(IniFile, MissingSectionAndFile) {
  Result<IniFile> file = IniFile::parse("[velto]\nA=1\n");
  ASSERT_TRUE(file);
  Result<IniSection> missing = file.value().section("network");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "section 'network' does not exist");
  EXPECT_FALSE(file.value().section("VELTO"));  // names are exact

  Result<IniFile> absent = IniFile::load("/nonexistent/velto.ini");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "open /nonexistent/velto.ini: No such file or directory");
}

TEST(IniFile, LongLineAndCommentLines) {
  // A literal value of 1,048,576 bytes must come back whole, with no line length limit cutting it.
  const std::string longValue(1 << 20, 'x');
  const std::string text = "# heading\n; other\n[s]\n  # indented comment\nK = " + longValue + "\n";
  EXPECT_EQ(valueOf(text, "s", "K"), longValue);
}

}  // namespace
}  // namespace velto
