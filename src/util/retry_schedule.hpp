#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace velto {

// How a pause is drawn from its span.
enum class Jitter {
  kUpperHalf,  // within [span / 2, span]: never much shorter than the span
  kFullSpan,   // within [0, span]: spreads a fleet that failed together the widest
};

// The pauses between tries of something that keeps failing: the first pause, doubled after
// each try up to a cap, each drawn at random from its span, so that devices that failed
// together (a server down for the whole fleet) do not try again in step.
class RetrySchedule {
 public:
  // A first pause longer than the cap is cut to the cap.
  RetrySchedule(std::chrono::milliseconds first, std::chrono::milliseconds cap, std::uint64_t seed,
                Jitter jitter = Jitter::kUpperHalf);

  // The pause before the next try, drawn by the jitter rule from span, where span is
  // first * 2^tries so far and at most cap: every pause is at most the cap.
  std::chrono::milliseconds next();

  // Starts again from the first pause, after a success.
  void reset() { span_ = first_; }

 private:
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds first_;
  std::chrono::milliseconds span_;
  Jitter jitter_;
  std::mt19937_64 random_;
};

}  // namespace velto
