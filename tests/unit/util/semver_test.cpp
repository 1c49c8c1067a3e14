/*
 * Checks reading, printing and ordering of semantic versions. Valid texts must survive a round
 * trip through parseSemVer and toString, and malformed ones must yield an error that quotes the
 * text and names the problem. The ordering tests turn texts into versions through a shared helper
 * and compare them in both directions, so they depend on the parser working.
 */
#include "util/semver.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velto {
namespace {

// The largest value a version number may have; one more is refused as too large.
constexpr std::uint64_t kMax = 18446744073709551615U;

// Parses a text the test expects to be valid. The ASSERT macros need a function returning void, so
// a text that fails is reported with ADD_FAILURE and an empty version is returned, letting the
// caller carry on.
SemVer parsed(const std::string& text) {
  auto result = parseSemVer(text);
  if (!result) {
    ADD_FAILURE() << "\"" << text << "\" did not parse: " << result.error().message;
    return {};
  }
  return std::move(result).value();
}

TEST(SemVerParse, ReadsValidTextsAndPrintsThemBackUnchanged) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> preRelease, build;
  };
  const Case cases[] = {
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.2.3", 1, 2, 3, {}, {}},
      {"18446744073709551615.18446744073709551615.18446744073709551615", kMax, kMax, kMax, {}, {}},
      {"1.0.0-0", 1, 0, 0, {"0"}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      // Leading zeros are allowed where the identifier is not purely numeric.
      {"1.0.0-0a.01a", 1, 0, 0, {"0a", "01a"}, {}},
      // Numeric pre-release identifiers have no size limit.
      {"1.0.0-99999999999999999999999", 1, 0, 0, {"99999999999999999999999"}, {}},
      // Hyphens belong to identifiers; only the first "-" opens the pre-release.
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0-a-b+c-d", 1, 0, 0, {"a-b"}, {"c-d"}},
      // Build identifiers may have leading zeros.
      {"1.0.0+001", 1, 0, 0, {}, {"001"}},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SemVer v = parsed(c.text);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.preRelease, c.preRelease);
    EXPECT_EQ(v.build, c.build);
    // Printing must restore the exact text, so identifiers such as "001" and "01a" have to be kept
    // as text with their zeros.
    EXPECT_EQ(toString(v), c.text);
  }
}

TEST(SemVerParse, RejectsMalformedTextsNamingTheProblem) {
  struct Case {
    std::string text;
    std::string problem;  // part of the message that names what is wrong
  };
  // A "-" or "+" at the very start leaves nothing before it, so "-1.2.3" fails for its missing
  // numbers, not for a sign. The limit can be crossed in either step of adding a digit: for
  // 18446744073709551616, ten times 1844674407370955161 still fits and adding the 6 overflows,
  // while for 184467440737095516150 the multiplication itself does.
  const Case cases[] = {
      {"", "empty text"},
      {"v1.2.3", "not a decimal number"},
      {"1.2", "expected MAJOR.MINOR.PATCH"},
      {"1.2.3.4", "expected MAJOR.MINOR.PATCH"},
      {"1..3", "minor number is empty"},
      {" 1.2.3", "not a decimal number"},
      {"1.2.3 ", "not a decimal number"},
      {"1.2.3a", "not a decimal number"},
      {"-1.2.3", "expected MAJOR.MINOR.PATCH"},
      {"+1.2.3", "expected MAJOR.MINOR.PATCH"},
      {"01.2.3", "leading zero"},
      {"1.02.3", "leading zero"},
      {"1.2.03", "leading zero"},
      {"1.2.3-01", "leading zero"},
      {"1.2.3-rc.00", "leading zero"},
      {"18446744073709551616.0.0", "above 18446744073709551615"},
      {"0.18446744073709551616.0", "above 18446744073709551615"},
      // Multiplied without a check, these wrap around to a smaller and to a larger number.
      {"0.0.99999999999999999999", "above 18446744073709551615"},
      {"0.0.30000000000000000000", "above 18446744073709551615"},
      {"0.0.184467440737095516150", "above 18446744073709551615"},
      {"1.2.3-", "empty pre-release identifier"},
      {"1.2.3+", "empty build identifier"},
      {"1.2.3-+b", "empty pre-release identifier"},
      {"1.2.3-a..b", "empty pre-release identifier"},
      {"1.2.3-.a", "empty pre-release identifier"},
      {"1.2.3-a.", "empty pre-release identifier"},
      {"1.2.3+a..b", "empty build identifier"},
      {"1.2.3+a+b", "other than [0-9A-Za-z-]"},
      {"1.2.3-a_b", "other than [0-9A-Za-z-]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parseSemVer(c.text);
    // Ends the whole test at the first text that parses, because the lines below read the error.
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message.find("\"" + c.text + "\""), std::string::npos)
        << result.error().message;
    EXPECT_NE(result.error().message.find(c.problem), std::string::npos) << result.error().message;
  }
}

TEST(SemVerParse, ErrorStaysOneLineWhateverTheTextHolds) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The expected texts are raw strings, so their backslashes are literal: a newline becomes the
  // four characters \x0a, a quote gains a backslash, and a two-byte UTF-8 letter is written as two
  // separate escapes.
  const Case cases[] = {
      {"1.2.3\n", R"("1.2.3\x0a")"},
      {"1.2.3-\"rc\"", R"("1.2.3-\"rc\"")"},
      {"1.2.3-\xc3\xa9", R"("1.2.3-\xc3\xa9")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    const auto result = parseSemVer(c.text);
    ASSERT_FALSE(result.ok());
    const std::string& message = result.error().message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_NE(message.find(c.quoted), std::string::npos) << message;
  }
}

// Each chain is in strictly rising precedence; every pair is compared both ways.
TEST(SemVerCompare, OrdersByPrecedence) {
  // The 20-digit and 21-digit identifiers both exceed 64 bits, and by plain text order the 9s
  // would wrongly come above the 1. "a.b.c" below "a-" shows that identifiers are compared one by
  // one: "a" is a prefix of "a-", although "-" comes before "." in ASCII.
  const std::vector<std::vector<std::string>> chains = {
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      {"0.0.0", "0.0.1", "0.0.99", "0.1.0", "0.99.99", "1.0.0", "1.9.0", "1.10.0", "1.11.0",
       "2.0.0-0", "2.0.0+0", "18446744073709551614.0.0", "18446744073709551615.0.0"},
      // Numeric identifiers by value and below all others, the rest by ASCII order,
      // then the longer list of identifiers above its prefix.
      {"1.0.0-2", "1.0.0-10", "1.0.0-99999999999999999999", "1.0.0-100000000000000000000",
       "1.0.0--", "1.0.0-10a", "1.0.0-2a", "1.0.0-A", "1.0.0-Z", "1.0.0-a", "1.0.0-a.b",
       "1.0.0-a.b.0", "1.0.0-a.b.c", "1.0.0-a-", "1.0.0-b", "1.0.0"},
  };
  for (const auto& chain : chains) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      for (std::size_t j = 0; j < chain.size(); ++j) {
        // The result must be exactly -1, 0 or 1, not just have the right sign. With i equal to j a
        // version is compared with itself.
        const int expected = i < j ? -1 : (i > j ? 1 : 0);
        EXPECT_EQ(compareSemVer(parsed(chain[i]), parsed(chain[j])), expected)
            << chain[i] << " against " << chain[j];
      }
    }
  }
}

TEST(SemVerCompare, IgnoresBuildMetadata) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.0.0+a", "1.0.0+b"},
      {"1.0.0", "1.0.0+zzz"},  // with and without
      {"1.0.0-rc.1+x", "1.0.0-rc.1"},
      {"1.0.0-rc.1+2", "1.0.0-rc.1+10"},  // numeric build identifiers are not compared either
      {"1.0.0+a.b.c", "1.0.0+a"},         // nor counted
  };
  // Both directions are checked, since a comparison that looked at the build list of one side
  // alone could pass in one order and fail in the other.
  for (const auto& [a, b] : cases) {
    EXPECT_EQ(compareSemVer(parsed(a), parsed(b)), 0) << a << " against " << b;
    EXPECT_EQ(compareSemVer(parsed(b), parsed(a)), 0) << b << " against " << a;
  }
}

}  // namespace
}  // namespace velto
