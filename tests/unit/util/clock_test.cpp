#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace velto {
namespace {

SystemTime at(std::int64_t seconds, std::int64_t microseconds = 0) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds)));
}

// Central European time as a rule (no zone file needed): UTC+1, UTC+2 from the last Sunday of
// March 01:00 UTC to the last Sunday of October 01:00 UTC.
class ClockStamps : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    saved_ = zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ClockStamps, LocalTimeInEachForm) {
  struct Case {
    const char* name;
    SystemTime when;
    std::string log, fatal, date, timeOfDay;
  };
  const Case cases[] = {
      {"winter, fraction truncated", at(1'700'000'000, 987'654), "2023-11-14 23:13:20",
       "2023/11/14 23:13:20", "20231114", "23:13:20.9876"},
      {"summer", at(1'690'000'000, 50), "2023-07-22 06:26:40", "2023/07/22 06:26:40", "20230722",
       "06:26:40.0000"},
      // The last second before the switch to summer time, then the first after it.
      {"before the switch", at(1'679'792'399, 999'999), "2023-03-26 01:59:59",
       "2023/03/26 01:59:59", "20230326", "01:59:59.9999"},
      {"after the switch", at(1'679'792'400), "2023-03-26 03:00:00", "2023/03/26 03:00:00",
       "20230326", "03:00:00.0000"},
      {"past 2038", at(4'102'444'800), "2100-01-01 01:00:00", "2100/01/01 01:00:00", "21000101",
       "01:00:00.0000"},
  };
  // Twice over, so that a stamp kept from the second before cannot pass for the next.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(logStamp(c.when), c.log) << c.name;
      EXPECT_EQ(fatalStamp(c.when), c.fatal) << c.name;
      EXPECT_EQ(dateStamp(c.when), c.date) << c.name;
      EXPECT_EQ(timeOfDayStamp(c.when), c.timeOfDay) << c.name;
    }
  }
}

TEST_F(ClockStamps, FractionsWithinOneSecond) {
  EXPECT_EQ(timeOfDayStamp(at(1'700'000'000, 0)), "23:13:20.0000");
  EXPECT_EQ(timeOfDayStamp(at(1'700'000'000, 1'200)), "23:13:20.0012");
  EXPECT_EQ(timeOfDayStamp(at(1'700'000'000, 999'999)), "23:13:20.9999");
  EXPECT_EQ(timeOfDayStamp(at(1'700'000'001, 0)), "23:13:21.0000");
}

}  // namespace
}  // namespace velto
