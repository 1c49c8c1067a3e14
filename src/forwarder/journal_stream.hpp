#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forwarder/journal_forwarder.hpp"
#include "forwarder/send_window.hpp"
#include "http/transfer_multi.hpp"
#include "redis/reliable_queue.hpp"
#include "util/retry_schedule.hpp"

namespace velto {

// Whether an answer with this status code says that the record was not taken (408, 429, 502,
// 503, 504: a proxy whose backend is away, a server shedding load): such a record is kept and
// tried again. Every other answer counts as delivered, so that a record the server refuses for
// its content never stops the queue.
bool answerKeepsRecord(long status);

// The cap on the posts in flight that a POSTWINDOW setting asks for: empty for the adaptive
// window up to SendWindow::kLargest, or a whole number from 1 to that. Nothing for any other
// text.
std::optional<std::size_t> postWindowCap(std::string_view setting);

// What the stream is doing at one turn of its loop. Its loop turns at least every 10 s (every
// wait is cut that short) unless one step hangs, so a turn is proof of life.
struct StreamTurn {
  enum class Activity {
    kWaiting,      // nothing in flight: the next take waits for a record
    kPosting,      // records in flight, posts going out or awaited
    kPaused,       // a record was kept: the stream waits until pausedUntil
    kRedisFailed,  // taking from Redis failed (failure says why); it is dialled again
  };
  Activity activity = Activity::kWaiting;
  std::size_t inFlight = 0;
  std::chrono::steady_clock::time_point pausedUntil;
  std::string_view failure;
};

// How the stream posts.
struct StreamOptions {
  std::string url;  // the journal endpoint
  std::size_t windowCap = SendWindow::kLargest;
  Jitter jitter = Jitter::kFullSpan;  // how a kept record's pause is drawn from its span
  std::uint64_t seed = 0;             // of the pauses' jitter
};

// Drains the queue in list order: takes records, posts up to a window of them at once, prints
// each record's digest line whole when its answer arrives, in list order, and lets a record
// leave the queue only once it and every record before it are answered. A record without an
// answer, or with one that keeps it, stays in flight, pauses the whole stream for the backoff
// (at least what the answer's Retry-After asks) and is tried again first, at a window of 1.
// With a cap of 1 the digest line's head is printed before the post, one record at a time.
class JournalStream {
 public:
  JournalStream(ReliableQueue& queue, JournalForwarder& records, StreamOptions options);
  JournalStream(const JournalStream&) = delete;
  JournalStream& operator=(const JournalStream&) = delete;
  ~JournalStream();

  // Runs for ever; returns the exit status only when the Redis server cannot serve the queue.
  int run(const std::string& mqnet);

  // Called at every turn of run()'s loop with what the stream is doing.
  void onTurn(std::function<void(const StreamTurn&)> observer) { onTurn_ = std::move(observer); }

 private:
  class Post;
  enum class Stage {
    kToSend,     // waits for its (next) attempt
    kSent,       // posted, no answer yet
    kDelivered,  // answered for good, or never to be posted
  };
  struct Record {
    PreparedRecord prepared;
    Stage stage = Stage::kToSend;
    int attempts = 0;  // failed attempts in this round
    std::chrono::steady_clock::time_point roundStart;
    std::chrono::steady_clock::time_point sentAt;
    std::chrono::steady_clock::time_point notBefore;
    std::string printed;   // digest text to print when the record's turn comes
    std::string logged;    // a log message to print after it
    Post* post = nullptr;  // while sent
  };

  // Takes records until the window is full or the queue empty; nothing when Redis failed.
  Status fill();
  // Starts the posts the window and the pause allow, in list order.
  void send();
  // Prints what is due in list order and lets the answered records at the head go.
  void flush();
  // Waits for answers or for the next try, whichever comes first.
  void await();
  void answered(Post& post, const Status& outcome);
  // Ends a record's round with answer; keeps the record when why is set.
  void endRound(Record& record, std::string_view answer, std::optional<std::string_view> why,
                std::optional<std::chrono::seconds> retryAfter);
  // Forgets every record in flight after Redis failed; they are taken again.
  void abandon();
  Result<Post*> idlePost();
  // Tells the turn observer what the stream is doing; failure is set when a take failed.
  void reportTurn(std::string_view failure = {});

  ReliableQueue& queue_;
  JournalForwarder& records_;
  StreamOptions options_;
  SendWindow window_;
  RetrySchedule pauses_;
  std::optional<TransferMulti> multi_;
  std::vector<std::unique_ptr<Post>> posts_;  // every post made, reused
  std::vector<Post*> idle_;
  std::deque<Record> inFlight_;  // list order
  std::chrono::steady_clock::time_point pausedUntil_;
  std::function<void(const StreamTurn&)> onTurn_;
};

}  // namespace velto
