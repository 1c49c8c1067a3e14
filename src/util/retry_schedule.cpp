/*
 * Draws random pauses from a span that doubles up to the cap.
 */
#include "util/retry_schedule.hpp"

#include <algorithm>

namespace velto {

RetrySchedule::RetrySchedule(std::chrono::milliseconds first, std::chrono::milliseconds cap,
                             std::uint64_t seed, Jitter jitter)
    : cap_(cap), first_(std::min(first, cap)), span_(first_), jitter_(jitter), random_(seed) {}

std::chrono::milliseconds RetrySchedule::next() {
  const std::chrono::milliseconds::rep span = span_.count();
  // Rounds the half up: span 5 gives 5 - 2 = 3.
  const std::chrono::milliseconds::rep least = jitter_ == Jitter::kUpperHalf ? span - span / 2 : 0;
  std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(least, span);
  const std::chrono::milliseconds pause(draw(random_));
  // Compared before doubling, so the span cannot pass the cap: with cap 5, span 3 becomes 5.
  span_ = span_ > cap_ / 2 ? cap_ : span_ * 2;
  return pause;
}

}  // namespace velto
