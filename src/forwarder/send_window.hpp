#pragma once

#include <chrono>
#include <cstddef>

namespace velto {

// How many posts may be in flight at once. It starts at 1 and grows by one for each answer
// that comes at a steady round trip (doubling per round trip) until the round trip first rises,
// and from then on by one for each window's worth of them (one step per round trip); a round trip
// that rises well above the quickest seen lately takes a quarter off (at most once per window's
// worth of answers, so that one slow round is one step); a kept or missing answer sets it back
// to 1. Never above its cap, never below 1. Pure: the caller measures the round trips.
class SendWindow {
 public:
  // The most a window ever reaches.
  static constexpr std::size_t kLargest = 16;
  // A round trip counts as risen when it exceeds the baseline by half plus this much: on a
  // quick link a few milliseconds of scheduling noise are no sign of a queue.
  static constexpr std::chrono::microseconds kRiseSlack{5000};

  // A cap of 1 keeps one post at a time; a cap above kLargest counts as kLargest.
  explicit SendWindow(std::size_t cap);

  [[nodiscard]] std::size_t size() const { return size_; }

  // A delivered answer whose post took roundTrip.
  void answered(std::chrono::microseconds roundTrip);
  // A kept answer, none at all, or a failed take from Redis: the stream starts again at 1.
  void setBack();

 private:
  std::size_t cap_;
  std::size_t size_ = 1;
  std::size_t steady_ = 0;                 // steady answers since the window last changed
  std::size_t sinceCut_ = 0;               // answers since the window was last cut for a rise
  bool rampUp_ = true;                     // no rise since the start or the last setback
  std::chrono::microseconds baseline_{0};  // the quickest round trip lately; 0 before any
};

}  // namespace velto
