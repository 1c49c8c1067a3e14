#include "util/rfc3339.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace velto {
namespace {

std::int64_t nanosSinceEpoch(SystemTime when) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

TEST(ParseRfc3339, Accepted) {
  struct Case {
    const char* text;
    std::int64_t seconds;  // since the epoch, UTC
    std::int64_t nanos = 0;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-06-30T12:00:00Z", 1'751'284'800},
      {"2025-06-30t12:00:00z", 1'751'284'800},
      {"2025-06-30T14:30:00+02:30", 1'751'284'800},
      {"2025-06-30T09:00:00-03:00", 1'751'284'800},
      {"2024-02-29T23:59:59Z", 1'709'251'199},
      {"2016-12-31T23:59:60Z", 1'483'228'800},  // a leap second reads as the next second
      {"2025-06-30T12:00:00.5Z", 1'751'284'800, 500'000'000},
      {"2025-06-30T12:00:00.1234567891Z", 1'751'284'800, 123'456'789},
      {"1969-12-31T23:59:59Z", -1},
      {"2106-02-07T06:28:16Z", 4'294'967'296},  // past 32-bit time_t
  };
  for (const Case& c : cases) {
    const Result<SystemTime> parsed = parseRfc3339(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(nanosSinceEpoch(parsed.value()), c.seconds * 1'000'000'000 + c.nanos) << c.text;
  }
}

TEST(ParseRfc3339, Refused) {
  const char* const cases[] = {
      "",
      "2025-06-30",                 // no time
      "2025-06-30T12:00:00",        // no offset
      "2025-06-30 12:00:00Z",       // blank instead of T
      "2025-06-30T12:00Z",          // no seconds
      "2025-6-30T12:00:00Z",        // one-digit month
      "2025-02-29T12:00:00Z",       // not a leap year
      "2025-13-01T12:00:00Z",       // month 13
      "2025-06-31T12:00:00Z",       // June has 30 days
      "2025-06-30T24:00:00Z",       // hour 24
      "2025-06-30T12:60:00Z",       // minute 60
      "2025-06-30T12:00:61Z",       // second 61
      "2025-06-30T12:00:00.Z",      // fraction without digits
      "2025-06-30T12:00:00+0200",   // offset without colon
      "2025-06-30T12:00:00+24:00",  // offset hour 24
      "2025-06-30T12:00:00Z ",      // trailing blank
      " 2025-06-30T12:00:00Z",      // leading blank
      "9999-12-31T23:59:59Z",       // past what the clock counts
  };
  for (const char* text : cases) {
    const Result<SystemTime> parsed = parseRfc3339(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_NE(parsed.error().message.find(text), std::string::npos) << parsed.error().message;
  }
}

TEST(FormatRfc3339, UtcWholeSeconds) {
  for (const char* text : {"1970-01-01T00:00:00Z", "2024-02-29T23:59:59Z", "1969-12-31T23:59:59Z",
                           "2106-02-07T06:28:16Z"}) {
    EXPECT_EQ(formatRfc3339(parseRfc3339(text).value()), text);
  }
  EXPECT_EQ(formatRfc3339(parseRfc3339("2025-06-30T14:30:00.75+02:30").value()),
            "2025-06-30T12:00:00Z");
}

}  // namespace
}  // namespace velto
