/*
 * Runs two decimal parsers over tables of texts and compares value, fit and, for the unsigned one,
 * the error message. Both tables hold the same contract: a number that fits comes back exactly,
 * one outside the bounds comes back as the nearer bound, and a text that is no number gives 0. The
 * fit tells these outcomes apart, since the value alone cannot.
 */
#include "util/decimal.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(ParseUnsigned, FormBoundsAndWhatTheErrorSays) {
  constexpr std::uint64_t kMost = UINT64_MAX;
  struct Case {
    const char* text;
    // Empty braces stand for the full range, 0 to 18446744073709551615, as the expected messages
    // show.
    DecimalBounds bounds;
    std::uint64_t value;
    DecimalFit fit;
    // The whole message, not a part of it; empty when the number fits.
    const char* error;
  };
  const Case cases[] = {
      {"0", {}, 0, DecimalFit::kExact, ""},
      {"007", {}, 7, DecimalFit::kExact, ""},
      {"18446744073709551615", {}, kMost, DecimalFit::kExact, ""},
      {"18446744073709551616",
       {},
       kMost,
       DecimalFit::kOutOfRange,
       "port \"18446744073709551616\" is not between 0 and 18446744073709551615"},
      {"99999999999999999999999999",
       {},
       kMost,
       DecimalFit::kOutOfRange,
       "port \"99999999999999999999999999\" is not between 0 and 18446744073709551615"},
      {"65535", {0, 65535}, 65535, DecimalFit::kExact, ""},
      {"65536",
       {0, 65535},
       65535,
       DecimalFit::kOutOfRange,
       "port \"65536\" is not between 0 and 65535"},
      {"0", {1, 31}, 1, DecimalFit::kOutOfRange, "port \"0\" is not between 1 and 31"},
      {"", {}, 0, DecimalFit::kMalformed, "port is empty"},
      {"+1", {}, 0, DecimalFit::kMalformed, "port \"+1\" is no decimal number"},
      {"-0", {}, 0, DecimalFit::kMalformed, "port \"-0\" is no decimal number"},
      {" 1", {}, 0, DecimalFit::kMalformed, "port \" 1\" is no decimal number"},
      {"1 ", {}, 0, DecimalFit::kMalformed, "port \"1 \" is no decimal number"},
      {"0x10", {}, 0, DecimalFit::kMalformed, "port \"0x10\" is no decimal number"},
      // Malformed wins over out of range.
      {"99999999999999999999999x",
       {0, 9},
       0,
       DecimalFit::kMalformed,
       "port \"99999999999999999999999x\" is no decimal number"},
  };
  for (const Case& c : cases) {
    // Names the text in a failure of any of the three checks below.
    SCOPED_TRACE(c.text);
    const UnsignedConversion got = parseUnsigned(c.text, c.bounds, "port");
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.fit, c.fit);
    EXPECT_EQ(got.error.message, c.error);
  }
}

// Unlike parseUnsigned, this parser takes one leading sign: "+7" reads as 7 here, while "+1" is
// malformed there.
TEST(ParseDecimal32, FormAndBounds) {
  struct Case {
    const char* text;
    std::int32_t value;
    DecimalFit fit;
  };
  // The sign decides which bound an oversized number falls back to: 2147483648 gives 2147483647,
  // while -2147483649 gives INT32_MIN. The 26-digit case goes far beyond 64 bits too, so a wider
  // integer alone would not be enough to hold it.
  const Case cases[] = {
      {"0", 0, DecimalFit::kExact},
      {"7", 7, DecimalFit::kExact},
      {"+7", 7, DecimalFit::kExact},
      {"-3", -3, DecimalFit::kExact},
      {"007", 7, DecimalFit::kExact},
      {"2147483647", 2147483647, DecimalFit::kExact},
      {"-2147483648", INT32_MIN, DecimalFit::kExact},
      {"2147483648", 2147483647, DecimalFit::kOutOfRange},
      {"-2147483649", INT32_MIN, DecimalFit::kOutOfRange},
      {"99999999999", 2147483647, DecimalFit::kOutOfRange},
      {"-99999999999999999999999999", INT32_MIN, DecimalFit::kOutOfRange},
      {"", 0, DecimalFit::kMalformed},
      {"+", 0, DecimalFit::kMalformed},
      {"-", 0, DecimalFit::kMalformed},
      {" 1", 0, DecimalFit::kMalformed},
      {"1 ", 0, DecimalFit::kMalformed},
      {"1.5", 0, DecimalFit::kMalformed},
      {"yes", 0, DecimalFit::kMalformed},
      {"0x10", 0, DecimalFit::kMalformed},
      {"--1", 0, DecimalFit::kMalformed},
      {"99999999999x", 0, DecimalFit::kMalformed},  // malformed wins over out of range
  };
  for (const Case& c : cases) {
    const DecimalConversion got = parseDecimal32(c.text);
    // The quotes make an empty text or a stray blank visible in the failure output.
    EXPECT_EQ(got.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(got.fit, c.fit) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace velto
