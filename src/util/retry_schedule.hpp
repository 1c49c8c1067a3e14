#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace velto {

// The pauses between tries of something that keeps failing: the first pause, doubled after
// each try up to a cap, each drawn at random from the upper half of its span, so that devices
// that failed together (a server down for the whole fleet) do not try again in step.
class RetrySchedule {
 public:
  RetrySchedule(std::chrono::milliseconds first, std::chrono::milliseconds cap, std::uint64_t seed);

  // The pause before the next try: within [span / 2, span], where span is first * 2^tries so
  // far, at most cap.
  std::chrono::milliseconds next();

  // Starts again from the first pause, after a success.
  void reset() { span_ = first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds span_;
  std::mt19937_64 random_;
};

}  // namespace velto
