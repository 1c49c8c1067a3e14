/*
 * Checks the text form of durations, from zero through each unit to both ends of the 64-bit
 * nanosecond range.
 */
#include "util/duration.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, Notation) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  // 123'250'000'000 ns is 120 s plus 3.25 s, hence "2m3.25s". INT64_MIN has no positive
  // counterpart in 64 bits, so its last digit is 8 where INT64_MAX ends in 7.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {850'000, "850µs"},
      {1'500, "1.5µs"},
      {1'000'000, "1ms"},
      {152'300'000, "152.3ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {1'000'000'001, "1.000000001s"},
      {60'000'000'000, "1m0s"},
      {123'250'000'000, "2m3.25s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'000, "1h2m3s"},
      {-1'500'000'000, "-1.5s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatDuration(nanoseconds(c.nanos)), c.text) << c.nanos;
  }
}

}  // namespace
}  // namespace velto
