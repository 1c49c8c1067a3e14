#include "forwarder/send_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// One event of a stream: an answer after a round trip, or a kept or missing one ('K').
struct Event {
  char kind;  // 'A' answer, 'K' kept or missing
  microseconds roundTrip{0};
};

std::vector<Event> steady(int count, microseconds roundTrip) {
  return std::vector<Event>(static_cast<std::size_t>(count), Event{'A', roundTrip});
}

std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::size_t sizeAfter(std::size_t cap, const std::vector<Event>& events) {
  SendWindow window(cap);
  for (const Event& event : events) {
    if (event.kind == 'K') {
      window.setBack();
    } else {
      window.answered(event.roundTrip);
    }
  }
  return window.size();
}

TEST(SendWindow, SizeFollowsTheAnswers) {
  const std::vector<Event> kept{{'K'}};
  const struct {
    const char* name;
    std::size_t cap;
    std::vector<Event> events;
    std::size_t size;
  } cases[] = {
      {"starts at one", 16, {}, 1},
      // One step per window's worth of answers: 1 + 2 + 3 answers reach 4.
      {"grows one per round trip", 16, steady(6, milliseconds(150)), 4},
      {"one answer short of a step", 16, steady(5, milliseconds(150)), 3},
      {"stops at the cap", 16, steady(400, milliseconds(150)), 16},
      {"a lower cap", 5, steady(400, milliseconds(150)), 5},
      {"a cap of one never grows", 1, steady(400, milliseconds(150)), 1},
      {"a cap beyond the largest", 99, steady(400, milliseconds(150)), SendWindow::kLargest},
      {"a cap of zero keeps one", 0, steady(400, milliseconds(150)), 1},
      {"jitter within half the baseline is steady", 16,
       steady(3, milliseconds(150)) + steady(3, milliseconds(210)), 4},
      // At 16, a round trip of three times the baseline takes a quarter off.
      {"a rising round trip cuts a quarter", 16,
       steady(400, milliseconds(150)) + steady(1, milliseconds(450)), 12},
      // The cut waits for a window's worth of answers: one slow round is one cut.
      {"one slow round is one cut", 16,
       steady(400, milliseconds(150)) + steady(12, milliseconds(450)), 12},
      {"a slow round that lasts cuts again", 16,
       steady(400, milliseconds(150)) + steady(13, milliseconds(450)), 9},
      // On a quick link a few milliseconds are noise, not a queue: 40 answers reach 9.
      {"loopback noise is steady", 16,
       steady(20, microseconds(100)) + steady(20, microseconds(4100)), 9},
      {"a kept answer sets back to one", 16, steady(400, milliseconds(150)) + kept, 1},
      {"and it grows again from one", 16,
       steady(400, milliseconds(150)) + kept + steady(3, milliseconds(150)), 3},
      // A link that became slower for good is followed: the baseline creeps up to it.
      {"a lasting rise becomes the baseline", 16,
       steady(400, milliseconds(150)) + steady(400, milliseconds(400)), 16},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(sizeAfter(each.cap, each.events), each.size) << each.name;
  }
}

}  // namespace
}  // namespace velto
