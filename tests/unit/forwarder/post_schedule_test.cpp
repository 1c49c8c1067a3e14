#include "forwarder/post_schedule.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace velto {
namespace {

using std::chrono::milliseconds;
using Time = PostSchedule::Time;

// Runs a script against a schedule and writes what it did. Records are named by the number
// they were taken with (#0, #1, ...), whatever their place after others left. Commands,
// separated by ';':
//   take N      take up to N records to post while the window has room: "took K"
//   take-done   take a record that is not posted (a finished line): "took done"
//   at T        the time is T ms from the start
//   post        end the overdue rounds and start every post allowed, each started:
//               "post #N", "kept #N ..." for a round ended without an answer, "-" for none
//   refuse      as post, but no post can be started
//   ok N | keep N [S] | none N   #N's post was answered: delivered, kept (Retry-After S
//               seconds) or without a final answer; a round's end is "done #N in Tms" or
//               "kept #N in Tms next P behind Y" (P over the backoff's 1 s, or "<=1s")
//   flush       "print K release R": lines printable from the head, records released
//   due         "due T" (ms from the start) or "due -"
//   window      "window W"
//   limit N     at most N posts at once, whatever the window
//   fail        a take from the queue failed: every record is forgotten, to be taken again
class Driver {
 public:
  explicit Driver(std::size_t cap)
      : schedule_(cap,
                  RetrySchedule(milliseconds(1000), milliseconds(1000), 7, Jitter::kUpperHalf)) {}

  std::string run(const std::string& script) {
    std::stringstream commands(script);
    std::string command;
    while (std::getline(commands, command, ';')) step(command);
    std::string trace;
    for (const std::string& each : out_) trace += (trace.empty() ? "" : ", ") + each;
    return trace;
  }

 private:
  void step(const std::string& command) {
    std::stringstream words(command);
    std::string verb;
    words >> verb;
    std::size_t n = 0;
    if (verb == "take") {
      words >> n;
      std::size_t took = 0;
      for (; took < n && schedule_.roomToTake(); ++took) schedule_.take(true);
      out_.push_back(fmt::format("took {}", took));
    } else if (verb == "take-done") {
      schedule_.take(false);
      out_.emplace_back("took done");
    } else if (verb == "at") {
      words >> n;
      now_ = start_ + milliseconds(n);
    } else if (verb == "post" || verb == "refuse") {
      const std::size_t before = out_.size();
      while (const auto end = schedule_.endOverdueRound(now_)) roundEnd(*end);
      while (const auto next = schedule_.nextPost(now_)) {
        if (verb == "refuse") {
          out_.push_back(fmt::format("refused #{}", released_ + next->place));
          schedule_.postFailed(next->place, now_);
        } else {
          out_.push_back(fmt::format("post #{}", released_ + next->place));
        }
      }
      if (out_.size() == before) out_.emplace_back("-");
    } else if (verb == "ok" || verb == "keep" || verb == "none") {
      words >> n;
      std::optional<std::chrono::seconds> retryAfter;
      if (long seconds = 0; words >> seconds) retryAfter = std::chrono::seconds(seconds);
      const auto answer = verb == "ok"     ? PostSchedule::Answer::kDelivered
                          : verb == "keep" ? PostSchedule::Answer::kKept
                                           : PostSchedule::Answer::kNone;
      if (const auto end = schedule_.answered(n - released_, answer, retryAfter, now_))
        roundEnd(*end);
    } else if (verb == "flush") {
      const std::size_t printable = schedule_.printable();
      const std::size_t released = schedule_.release();
      released_ += released;
      out_.push_back(fmt::format("print {} release {}", printable, released));
    } else if (verb == "due") {
      const auto due = schedule_.nextDue();
      out_.push_back(
          due ? fmt::format("due {}",
                            std::chrono::duration_cast<milliseconds>(*due - start_).count())
              : "due -");
    } else if (verb == "limit") {
      words >> n;
      schedule_.limitPosts(n);
    } else if (verb == "fail") {
      schedule_.queueFailed(now_);
    } else if (verb == "window") {
      out_.push_back(fmt::format("window {}", schedule_.window()));
    } else if (!verb.empty()) {
      ADD_FAILURE() << "unknown command " << command;
    }
  }

  void roundEnd(const PostSchedule::RoundEnd& end) {
    const auto elapsed = std::chrono::duration_cast<milliseconds>(end.elapsed).count();
    const std::size_t number = released_ + end.place;
    if (!end.kept) {
      out_.push_back(fmt::format("done #{} in {}ms", number, elapsed));
      return;
    }
    // The backoff here draws from [0.5 s, 1 s]; a longer pause is a Retry-After's.
    EXPECT_GE(end.nextTry, milliseconds(0));
    const std::string next =
        end.nextTry > milliseconds(1000) ? fmt::format("{}ms", end.nextTry.count()) : "<=1s";
    out_.push_back(
        fmt::format("kept #{} in {}ms next {} behind {}", number, elapsed, next, end.younger));
  }

  PostSchedule schedule_;
  Time start_ = Time() + std::chrono::hours(1);
  Time now_ = start_;
  std::size_t released_ = 0;
  std::vector<std::string> out_;
};

// Opens an adaptive window to 2: #0 answered at 10 ms, then #1 and #2 posted at once.
constexpr const char* kWindowOfTwo = "take 5; post; at 10; ok 0; flush; take 5; post; ";

struct Case {
  const char* name;
  std::size_t cap;
  std::string script;
  const char* trace;
};

TEST(PostSchedule, Table) {
  const Case cases[] = {
      {"one at a time, each after the answer before", 1,
       "take 3; post; at 10; ok 0; flush; take 3; post; at 30; ok 1; flush",
       "took 1, post #0, done #0 in 10ms, print 1 release 1, took 1, post #1, "
       "done #1 in 20ms, print 1 release 1"},
      {"answers in order open the window", 16, kWindowOfTwo + std::string("window"),
       "took 1, post #0, done #0 in 10ms, print 1 release 1, took 2, post #1, post #2, "
       "window 2"},
      {"an answer out of order waits for its elder's", 16,
       kWindowOfTwo + std::string("at 20; ok 2; flush; at 25; ok 1; flush"),
       "took 1, post #0, done #0 in 10ms, print 1 release 1, took 2, post #1, post #2, "
       "done #2 in 10ms, print 1 release 0, done #1 in 15ms, print 2 release 2"},
      // The delivered answer during the pause was sent before the setback: the window stays
      // at 1, so the kept record goes alone when the pause is over.
      {"a kept answer inside a window pauses the stream at a window of 1", 16,
       kWindowOfTwo + std::string("at 20; keep 1 2; flush; at 25; ok 2; flush; window; post; "
                                  "due; at 2020; post; take 1; at 2030; ok 1; flush; window"),
       "took 1, post #0, done #0 in 10ms, print 1 release 1, took 2, post #1, post #2, "
       "kept #1 in 10ms next 2000ms behind 1, print 2 release 0, done #2 in 15ms, "
       "print 2 release 0, window 1, -, due 2020, post #1, took 0, done #1 in 10ms, "
       "print 2 release 2, window 2"},
      // A second kept answer during the pause draws no pause of its own; its Retry-After
      // only lengthens the one drawn.
      {"kept answers inside a window: one step of the backoff, Retry-After lengthens it", 16,
       kWindowOfTwo + std::string("at 20; keep 1; at 25; keep 2 3; due; flush"),
       "took 1, post #0, done #0 in 10ms, print 1 release 1, took 2, post #1, post #2, "
       "kept #1 in 10ms next <=1s behind 1, kept #2 in 15ms next 3000ms behind 0, due 3025, "
       "print 2 release 0"},
      // Three attempts 100 ms apart (one of them not even started); the round ends without
      // an answer 100 ms after the last, and its lines may print.
      {"a missing answer", 1,
       "take 1; post; at 5; none 0; flush; post; due; at 105; refuse; due; at 205; post; "
       "at 215; none 0; flush; due; at 315; post; flush",
       "took 1, post #0, print 1 release 0, -, due 105, refused #0, due 205, post #0, "
       "print 1 release 0, due 315, kept #0 in 315ms next <=1s behind 0, print 1 release 0"},
      {"an interim answer counts as none: the record is posted again", 1,
       "take 1; post; at 5; none 0; at 105; post; at 110; ok 0; flush",
       "took 1, post #0, post #0, done #0 in 110ms, print 1 release 1"},
      // A record never posted waits behind a posted one, and leaves with it.
      {"the flush order", 16,
       "take 1; take-done; post; flush; at 10; ok 0; flush; take-done; flush",
       "took 1, took done, post #0, print 1 release 0, done #0 in 10ms, print 2 release 2, "
       "took done, print 1 release 1"},
      // The connections of an HTTP/1.1 server: the window's other records wait for a post.
      {"at most the posts allowed, whatever the window", 16,
       "take 1; post; at 10; ok 0; flush; take 5; limit 1; post; due; at 20; ok 1; post",
       "took 1, post #0, done #0 in 10ms, print 1 release 1, took 2, post #1, due -, "
       "done #1 in 10ms, post #2"},
      // The records go back to the queue and come again under their own numbers.
      {"a failed take sets the window back to 1", 16,
       kWindowOfTwo + std::string("window; fail; window; take 5; post; at 20; ok 1; flush; window"),
       "took 1, post #0, done #0 in 10ms, print 1 release 1, took 2, post #1, post #2, "
       "window 2, window 1, took 1, post #1, done #1 in 10ms, print 1 release 1, window 2"},
      {"a full window waits for an answer, not for a time", 16,
       kWindowOfTwo + std::string("due; take 1"),
       "took 1, post #0, done #0 in 10ms, print 1 release 1, took 2, post #1, post #2, "
       "due -, took 0"},
  };
  for (const Case& each : cases) {
    Driver driver(each.cap);
    EXPECT_EQ(driver.run(each.script), each.trace) << each.name;
  }
}

}  // namespace
}  // namespace velto
