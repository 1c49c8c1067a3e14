/*
 * Draws each pause from the current span, then widens the span for the next call.
 */
#include "util/retry_schedule.hpp"

#include <algorithm>

namespace velto {

RetrySchedule::RetrySchedule(std::chrono::milliseconds first, std::chrono::milliseconds cap,
                             std::uint64_t seed)
    : first_(first), cap_(std::max(cap, first)), span_(first), random_(seed) {}

std::chrono::milliseconds RetrySchedule::next() {
  const std::chrono::milliseconds::rep span = span_.count();
  std::uniform_int_distribution<std::chrono::milliseconds::rep> upperHalf(span - span / 2, span);
  const std::chrono::milliseconds pause(upperHalf(random_));
  // Comparing with half the cap keeps the doubling from passing it: with cap 1000, 600 becomes
  // 1000.
  span_ = span_ > cap_ / 2 ? cap_ : span_ * 2;
  return pause;
}

}  // namespace velto
