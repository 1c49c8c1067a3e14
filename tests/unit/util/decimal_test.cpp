#include "util/decimal.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(ParseDecimal32, FormAndBounds) {
  struct Case {
    const char* text;
    std::int32_t value;
    DecimalFit fit;
  };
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
    EXPECT_EQ(got.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(got.fit, c.fit) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace velto
