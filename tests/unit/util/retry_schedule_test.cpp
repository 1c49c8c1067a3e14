#include "util/retry_schedule.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velto {
namespace {

using std::chrono::milliseconds;

// Each pause lies in the upper half of its span, the span doubling from the first pause up to
// the cap and staying there.
TEST(RetrySchedule, PausesDoubleWithinTheirSpanUpToTheCap) {
  const milliseconds spans[] = {milliseconds(1000),  milliseconds(2000),  milliseconds(4000),
                                milliseconds(8000),  milliseconds(16000), milliseconds(32000),
                                milliseconds(60000), milliseconds(60000), milliseconds(60000)};
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    RetrySchedule schedule(milliseconds(1000), milliseconds(60000), seed);
    for (const milliseconds span : spans) {
      const milliseconds pause = schedule.next();
      EXPECT_GE(pause, span / 2) << "seed " << seed;
      EXPECT_LE(pause, span) << "seed " << seed;
    }
  }
}

TEST(RetrySchedule, ResetStartsFromTheFirstPauseAgain) {
  RetrySchedule schedule(milliseconds(10), milliseconds(80), 7);
  for (int i = 0; i < 6; ++i) (void)schedule.next();
  EXPECT_GT(schedule.next(), milliseconds(39));
  schedule.reset();
  const milliseconds first = schedule.next();
  EXPECT_GE(first, milliseconds(5));
  EXPECT_LE(first, milliseconds(10));
}

// The cap bounds every pause, the first one too: a first pause above the cap is cut to it.
TEST(RetrySchedule, EveryPauseIsAtMostTheCap) {
  struct Case {
    const char* name;
    milliseconds first;
    milliseconds cap;
    Jitter jitter;
  };
  const Case cases[] = {
      {"first above the cap, upper half", milliseconds(7), milliseconds(3), Jitter::kUpperHalf},
      {"first above the cap, full span", milliseconds(7), milliseconds(3), Jitter::kFullSpan},
      {"cap not a power of two of first", milliseconds(1000), milliseconds(60000),
       Jitter::kUpperHalf},
      {"first equal to the cap", milliseconds(500), milliseconds(500), Jitter::kFullSpan},
  };
  for (const Case& c : cases) {
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
      RetrySchedule schedule(c.first, c.cap, seed, c.jitter);
      for (int i = 0; i < 12; ++i) EXPECT_LE(schedule.next(), c.cap) << c.name << ", seed " << seed;
    }
  }
}

// Full jitter draws from the whole span: short pauses occur, none beyond the span.
TEST(RetrySchedule, FullSpanJitterDrawsFromZeroToTheSpan) {
  std::set<milliseconds::rep> firsts;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    RetrySchedule schedule(milliseconds(1000), milliseconds(60000), seed, Jitter::kFullSpan);
    const milliseconds first = schedule.next();
    EXPECT_LE(first, milliseconds(1000));
    firsts.insert(first.count());
    EXPECT_LE(schedule.next(), milliseconds(2000));
  }
  EXPECT_LT(*firsts.begin(), 100);
  EXPECT_GT(*firsts.rbegin(), 900);
}

// Devices that failed together spread their next tries over the span instead of trying in step.
TEST(RetrySchedule, SchedulesWithOtherSeedsSpreadTheirTries) {
  std::set<milliseconds::rep> pauses;
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    RetrySchedule schedule(milliseconds(1000), milliseconds(60000), seed);
    for (int i = 0; i < 6; ++i) (void)schedule.next();
    pauses.insert(schedule.next().count());
  }
  EXPECT_GT(pauses.size(), 80u);
  EXPECT_LT(*pauses.begin(), 35000);
  EXPECT_GT(*pauses.rbegin(), 55000);
}

}  // namespace
}  // namespace velto
