#include "util/decimal.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(ParseDecimal32, FormAndBounds) {
  struct Case {
    const char* text;
    std::int32_t value;
    bool ok;
  };
  const Case cases[] = {
      {"0", 0, true},
      {"7", 7, true},
      {"+7", 7, true},
      {"-3", -3, true},
      {"007", 7, true},
      {"2147483647", 2147483647, true},
      {"-2147483648", INT32_MIN, true},
      {"2147483648", 2147483647, false},
      {"-2147483649", INT32_MIN, false},
      {"99999999999", 2147483647, false},
      {"-99999999999999999999999999", INT32_MIN, false},
      {"", 0, false},
      {"+", 0, false},
      {"-", 0, false},
      {" 1", 0, false},
      {"1 ", 0, false},
      {"1.5", 0, false},
      {"yes", 0, false},
      {"0x10", 0, false},
      {"--1", 0, false},
      {"99999999999x", 0, false},  // malformed wins over out of range
  };
  for (const Case& c : cases) {
    const DecimalConversion got = parseDecimal32(c.text);
    EXPECT_EQ(got.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(got.ok, c.ok) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace velto
