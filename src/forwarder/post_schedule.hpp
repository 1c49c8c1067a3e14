#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "forwarder/send_window.hpp"
#include "util/retry_schedule.hpp"

namespace velto {

// When the records in flight are posted, when a round of attempts ends and when their lines
// may be printed and the records leave the queue. Pure: the caller posts, reads the answers
// and passes the time in. Records are kept in list order and named by their place in it.
//
// A round is up to kAttempts posts of one record, kAttemptPause apart; it ends with a final
// answer, or without one after the last attempt's pause. A delivered round lets the record
// go; a kept one (an answer that says "not taken", or none) pauses the whole stream for the
// backoff (at least the answer's Retry-After) and sets the window back to 1, and the record
// is tried again first.
class PostSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  static constexpr int kAttempts = 3;
  // The pause after an attempt without an answer; the next attempt opens a fresh connection.
  static constexpr std::chrono::milliseconds kAttemptPause{100};

  enum class State {
    kToPost,     // waits for its round's first post (after a kept round: for the pause)
    kPosted,     // posted, no answer yet
    kRetrying,   // an attempt got no answer; the next is due after kAttemptPause
    kRoundOver,  // the last attempt got no answer; the round ends after kAttemptPause
    kDone,       // answered for good, or never to be posted
  };

  // How a post ended.
  enum class Answer {
    kDelivered,  // a final answer that lets the record go
    kKept,       // a final answer that keeps the record (or a redirect not followed)
    kNone,       // no final answer: the attempt failed
  };

  // The end of a record's round, for its digest line and, when kept, its warning.
  struct RoundEnd {
    std::size_t place;
    bool kept = false;
    std::chrono::nanoseconds elapsed{0};   // since the round's first post
    std::chrono::milliseconds nextTry{0};  // kept: until the stream's pause ends
    std::size_t younger = 0;               // kept: records after it in flight
  };

  // What to post now.
  struct Post {
    std::size_t place;
    bool roundStarts = false;  // the round's first attempt
  };

  PostSchedule(std::size_t windowCap, const RetrySchedule& pauses);

  // Whether records go one at a time (a cap of 1).
  [[nodiscard]] bool oneAtATime() const { return oneAtATime_; }
  [[nodiscard]] std::size_t size() const { return records_.size(); }
  [[nodiscard]] bool empty() const { return records_.empty(); }
  // At most this many posts at once whatever the window: the connections an HTTP/1.1 server
  // gets, where a post beyond them would only wait inside the transfers for one.
  void limitPosts(std::optional<std::size_t> most) { mostPosts_ = most; }
  // Whether the window has room for one more record taken from the queue.
  [[nodiscard]] bool roomToTake() const { return records_.size() < window_.size(); }
  [[nodiscard]] std::size_t window() const { return window_.size(); }
  [[nodiscard]] State state(std::size_t place) const { return records_[place].state; }
  // Until when a kept round pauses the whole stream (in the past when it is not paused).
  [[nodiscard]] Time pausedUntil() const { return pausedUntil_; }

  // A record taken from the queue, at the back: to post, or done already.
  void take(bool toPost);
  // Forgets every record, after a take from the queue failed, and sets the window back to 1:
  // they are taken again, one at a time at first.
  void queueFailed(Time now);

  // The round whose last attempt's pause is over, ended without an answer: due whatever the
  // window and the stream's pause, so that it never draws a pause of its own later.
  std::optional<RoundEnd> endOverdueRound(Time now);
  // The next record to post now, if the pause, the window and the attempts' pauses allow;
  // it counts as posted until postFailed() or answered().
  std::optional<Post> nextPost(Time now);
  // The post of place could not be started: an attempt without an answer.
  void postFailed(std::size_t place, Time now);
  // The post of place ended; a round end when the answer is final.
  std::optional<RoundEnd> answered(std::size_t place, Answer answer,
                                   std::optional<std::chrono::seconds> retryAfter, Time now);

  // When the next post or round end is due without an answer arriving; nothing when only
  // an answer can move the stream on (a full window, or nothing to post).
  [[nodiscard]] std::optional<Time> nextDue() const;

  // How many records from the head may print their lines now: up to and including the
  // first whose round has not ended (a younger record's lines wait for it).
  [[nodiscard]] std::size_t printable() const;
  // Lets the done records at the head go; returns how many, to acknowledge in order.
  std::size_t release();

 private:
  struct Record {
    State state = State::kToPost;
    int attempts = 0;  // failed attempts in this round
    Time roundStart;
    Time sentAt;
    Time notBefore;
  };

  // The one place that changes a record's state.
  static void change(Record& record, State state) { record.state = state; }
  void attemptFailed(Record& record, Time now);
  RoundEnd endRound(std::size_t place, bool kept, std::optional<std::chrono::seconds> retryAfter,
                    Time now);
  [[nodiscard]] std::size_t posted() const;
  // Whether the window and the limit on posts let one more go out.
  [[nodiscard]] bool roomToPost() const;

  bool oneAtATime_;
  SendWindow window_;
  RetrySchedule pauses_;
  std::deque<Record> records_;  // list order
  Time pausedUntil_;
  Time setBackAt_;  // when the window was last set back
  std::optional<std::size_t> mostPosts_;
};

}  // namespace velto
