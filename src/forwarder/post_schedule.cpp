#include "forwarder/post_schedule.hpp"

#include <algorithm>

namespace velto {

PostSchedule::PostSchedule(std::size_t windowCap, const RetrySchedule& pauses)
    : oneAtATime_(windowCap == 1), window_(windowCap), pauses_(pauses) {}

void PostSchedule::take(bool toPost) {
  Record& record = records_.emplace_back();
  change(record, toPost ? State::kToPost : State::kDone);
}

void PostSchedule::queueFailed(Time now) {
  records_.clear();
  window_.setBack();
  setBackAt_ = now;
}

std::optional<PostSchedule::RoundEnd> PostSchedule::endOverdueRound(Time now) {
  for (std::size_t place = 0; place < records_.size(); ++place) {
    const Record& record = records_[place];
    if (record.state == State::kRoundOver && record.notBefore <= now)
      return endRound(place, true, std::nullopt, now);
  }
  return std::nullopt;
}

std::optional<PostSchedule::Post> PostSchedule::nextPost(Time now) {
  if (now < pausedUntil_) return std::nullopt;
  if (!roomToPost()) return std::nullopt;
  for (std::size_t place = 0; place < records_.size(); ++place) {
    Record& record = records_[place];
    if ((record.state != State::kToPost && record.state != State::kRetrying) ||
        record.notBefore > now) {
      continue;
    }
    const bool roundStarts = record.state == State::kToPost;
    if (roundStarts) record.roundStart = now;
    record.sentAt = now;
    change(record, State::kPosted);
    return Post{place, roundStarts};
  }
  return std::nullopt;
}

void PostSchedule::postFailed(std::size_t place, Time now) { attemptFailed(records_[place], now); }

void PostSchedule::attemptFailed(Record& record, Time now) {
  ++record.attempts;
  record.notBefore = now + kAttemptPause;
  change(record, record.attempts == kAttempts ? State::kRoundOver : State::kRetrying);
}

std::optional<PostSchedule::RoundEnd> PostSchedule::answered(
    std::size_t place, Answer answer, std::optional<std::chrono::seconds> retryAfter, Time now) {
  Record& record = records_[place];
  switch (answer) {
    case Answer::kNone:
      attemptFailed(record, now);
      return std::nullopt;
    case Answer::kKept:
      return endRound(place, true, retryAfter, now);
    case Answer::kDelivered:
      // A post sent before the latest setback tells nothing of the link since: the window
      // stays at 1 until the posts sent after the pause are answered.
      if (record.sentAt >= setBackAt_) {
        window_.answered(
            std::chrono::duration_cast<std::chrono::microseconds>(now - record.sentAt));
      }
      return endRound(place, false, std::nullopt, now);
  }
  return std::nullopt;
}

PostSchedule::RoundEnd PostSchedule::endRound(std::size_t place, bool kept,
                                              std::optional<std::chrono::seconds> retryAfter,
                                              Time now) {
  Record& record = records_[place];
  RoundEnd end{place, kept, now - record.roundStart};
  record.attempts = 0;
  if (!kept) {
    change(record, State::kDone);
    pauses_.reset();
    return end;
  }
  // The whole stream pauses: backing off one record while others go on would not slow a
  // sender. A record kept during a pause already drawn only lengthens it to its Retry-After.
  if (now >= pausedUntil_) {
    std::chrono::milliseconds pause = pauses_.next();
    if (retryAfter && *retryAfter > pause) pause = *retryAfter;
    pausedUntil_ = now + pause;
  } else if (retryAfter) {
    pausedUntil_ = std::max(pausedUntil_, now + *retryAfter);
  }
  window_.setBack();
  setBackAt_ = now;
  record.notBefore = pausedUntil_;
  change(record, State::kToPost);
  end.nextTry = std::chrono::duration_cast<std::chrono::milliseconds>(pausedUntil_ - now);
  end.younger = records_.size() - place - 1;
  return end;
}

std::size_t PostSchedule::posted() const {
  return static_cast<std::size_t>(std::count_if(
      records_.begin(), records_.end(), [](const Record& r) { return r.state == State::kPosted; }));
}

bool PostSchedule::roomToPost() const {
  const std::size_t most = mostPosts_ ? std::min(*mostPosts_, window_.size()) : window_.size();
  return posted() < most;
}

std::optional<PostSchedule::Time> PostSchedule::nextDue() const {
  // A post waiting for room in a full window is due at an answer, not at a time: counted, it
  // would spin the loop until then.
  const bool room = roomToPost();
  std::optional<Time> next;
  for (const Record& record : records_) {
    std::optional<Time> at;
    if (record.state == State::kRoundOver) {
      at = record.notBefore;
    } else if (room && (record.state == State::kToPost || record.state == State::kRetrying)) {
      at = std::max(record.notBefore, pausedUntil_);
    }
    if (at && (!next || *at < *next)) next = at;
  }
  return next;
}

std::size_t PostSchedule::printable() const {
  std::size_t count = 0;
  for (const Record& record : records_) {
    ++count;
    if (record.state == State::kPosted || record.state == State::kRetrying ||
        record.state == State::kRoundOver) {
      break;
    }
  }
  return count;
}

std::size_t PostSchedule::release() {
  std::size_t released = 0;
  while (!records_.empty() && records_.front().state == State::kDone) {
    records_.pop_front();
    ++released;
  }
  return released;
}

}  // namespace velto
