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
#include <vector>

#include "forwarder/digest_line.hpp"
#include "forwarder/post_schedule.hpp"
#include "forwarder/record_preparer.hpp"
#include "http/transfer_multi.hpp"
#include "redis/reliable_queue.hpp"
#include "util/retry_schedule.hpp"

namespace velto {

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
  // Called at every turn of the loop with what the stream is doing: before the take that may
  // wait for a record, before the wait for answers or the next try, and when a take failed (a
  // watchdog's sign of life and the unit's status text). No wait lasts more than 10 s.
  std::function<void(const StreamTurn&)> onTurn;
};

// Drains the queue in list order through a PostSchedule: takes records, posts up to a window
// of them at once, prints each record's digest line whole when its answer arrives, in list
// order, and lets a record leave the queue only once it and every record before it are
// answered. 408, 429, 502, 503 and 504 (isRetryableStatus) keep a record, as no answer does;
// every other final status (200 to 599) delivers it, so that a record the server refuses for
// its content never stops the queue. A 307 or 308 is followed with the same post, to an HTTPS
// URL and at most 3 times; one not followed keeps the record.
class JournalStream {
 public:
  JournalStream(ReliableQueue& queue, RecordPreparer& preparer, StreamOptions options);
  JournalStream(const JournalStream&) = delete;
  JournalStream& operator=(const JournalStream&) = delete;
  ~JournalStream();

  // Runs for ever; returns the exit status only when the Redis server cannot serve the queue.
  int run(const std::string& mqnet);

 private:
  class Post;
  // What the stream holds of a record in flight; its state is the schedule's.
  struct Record {
    std::uint64_t number = 0;  // taken so far before it: its place is number - released_
    PreparedRecord prepared;
    std::string printed;   // digest text to print when the record's turn comes
    std::string logged;    // a log message to print after it
    Post* post = nullptr;  // while posted
  };

  // Takes records until the window is full or the queue empty; nothing when Redis failed.
  Status fill();
  // Ends the overdue rounds and starts the posts the schedule allows, in list order.
  void send();
  // Prints what is due in list order and lets the answered records at the head go.
  void flush();
  // Waits for answers or for the next try, whichever comes first, and at most 10 s.
  void await();
  void answered(Post& post, const Status& outcome);
  // Posts the record again where a 307 or 308 answer points; why not, when it is not followed.
  std::optional<std::string> redirect(Post& post);
  // Writes a round's end into its record's lines: the digest line's end with answer, and the
  // warning with why when the record is kept.
  void report(const PostSchedule::RoundEnd& end, std::string_view answer, std::string_view why);
  // Forgets every record in flight after Redis failed; they are taken again.
  void abandon();
  Result<Post*> idlePost();
  Record& at(std::size_t place) { return inFlight_[place]; }
  [[nodiscard]] std::size_t placeOf(const Record& record) const {
    return static_cast<std::size_t>(record.number - released_);
  }
  // Tells options_.onTurn what the stream is doing.
  void reportTurn();

  ReliableQueue& queue_;
  RecordPreparer& preparer_;
  StreamOptions options_;
  PostSchedule schedule_;
  DigestLine digest_;
  std::optional<TransferMulti> multi_;
  std::vector<std::unique_ptr<Post>> posts_;  // every post made, reused
  std::vector<Post*> idle_;
  std::deque<Record> inFlight_;  // list order, beside the schedule's records
  std::uint64_t taken_ = 0;      // records taken since the last abandon
  std::uint64_t released_ = 0;   // of them, released from the head
  std::string takeFailure_;      // why the last take failed; empty once one succeeds
};

}  // namespace velto
