#include "forwarder/send_window.hpp"

#include <algorithm>

namespace velto {

SendWindow::SendWindow(std::size_t cap) : cap_(std::clamp<std::size_t>(cap, 1, kLargest)) {}

void SendWindow::answered(std::chrono::microseconds roundTrip) {
  // The baseline follows a lasting rise slowly (a sixty-fourth per answer), so that a link
  // that became slower for good does not keep the window at 1.
  if (baseline_.count() == 0 || roundTrip < baseline_) {
    baseline_ = roundTrip;
  } else {
    baseline_ += std::min(roundTrip - baseline_, baseline_ / 64 + std::chrono::microseconds(1));
  }
  ++sinceCut_;
  const bool risen = roundTrip > baseline_ + baseline_ / 2 + kRiseSlack;
  if (risen) {
    steady_ = 0;
    if (sinceCut_ >= size_ && size_ > 1) {
      size_ -= std::max<std::size_t>(1, size_ / 4);
      sinceCut_ = 0;
    }
    return;
  }
  if (++steady_ >= size_ && size_ < cap_) {
    ++size_;
    steady_ = 0;
  }
}

void SendWindow::setBack() {
  size_ = 1;
  steady_ = 0;
  sinceCut_ = 0;
}

}  // namespace velto
