/*
 * Checks how a Retry-After value becomes a pause: a count of seconds, or a GMT date measured
 * against a given time. The result stays between zero and kLongestRetryAfter, and is empty when
 * the value cannot be read. The current time is an argument, so the results do not depend on the
 * machine's clock.
 */
#include "http/retry_after.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

using std::chrono::seconds;

// 1994-11-06 08:49:37 UTC, the date of the field's own example.
const std::chrono::system_clock::time_point kNow{seconds(784111777)};

TEST(RetryAfter, ReadsBothFormsCappedAndRefusesTheRest) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<seconds> pause;
  };
  // Zero and no value are different results: "0" and a past date give a pause of zero, while
  // malformed text gives nullopt. The date 08:51:07 is 90 s after kNow's 08:49:37. A digit string
  // too long for an integer still counts as a long pause, not as an error.
  const Case cases[] = {
      {"delta-seconds", "3", seconds(3)},
      {"delta with blanks around", " 120 ", seconds(120)},
      {"zero", "0", seconds(0)},
      {"delta above the cap", "86400", kLongestRetryAfter},
      {"more digits than any integer", "99999999999999999999999999", kLongestRetryAfter},
      {"date 90 s ahead", "Sun, 06 Nov 1994 08:51:07 GMT", seconds(90)},
      {"date a day ahead, capped", "Mon, 07 Nov 1994 08:49:37 GMT", kLongestRetryAfter},
      {"date in the past", "Sat, 05 Nov 1994 08:49:37 GMT", seconds(0)},
      {"date past 2038", "Fri, 01 Jan 2100 00:00:00 GMT", kLongestRetryAfter},
      {"negative", "-5", std::nullopt},
      {"fraction", "1.5", std::nullopt},
      {"empty", "", std::nullopt},
      {"date without GMT", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"date with a bad month", "Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"date with hour 25", "Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(retryAfterPause(c.value, kNow), c.pause) << c.name;
}

// The date arithmetic holds far from the example: a leap day and a day past 2038.
TEST(RetryAfter, DatesCountFromTheEpoch) {
  const std::chrono::system_clock::time_point leap{seconds(951782400)};  // 2000-02-29 00:00:00
  EXPECT_EQ(retryAfterPause("Tue, 29 Feb 2000 00:00:10 GMT", leap), seconds(10));
  // This time no longer fits a signed 32-bit count of seconds. Starting one minute before the date
  // keeps the pause below the cap, which would otherwise hide a wrong conversion.
  const std::chrono::system_clock::time_point late{seconds(4102444800)};  // 2100-01-01 00:00:00
  EXPECT_EQ(retryAfterPause("Fri, 01 Jan 2100 00:01:00 GMT", late), seconds(60));
}

}  // namespace
}  // namespace velto
