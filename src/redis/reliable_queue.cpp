#include "redis/reliable_queue.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace velto {
namespace {

// The in-flight list holds at most the elements of one window; more than this many can only
// come from another consumer of the same list, and are put back over several takes.
constexpr int kPutBackLimit = 1000;
// Elements set aside (or a wait's wake-up) before a take gives nothing and is asked again.
constexpr int kTurnsPerTake = 100;

}  // namespace

ReliableQueue::ReliableQueue(RedisConnection connection, std::string address, std::string queue,
                             std::chrono::seconds connectLimit, std::size_t longest,
                             SetAsideReport report)
    : connection_(std::move(connection)),
      address_(std::move(address)),
      queue_(std::move(queue)),
      inFlight_(inFlightList(queue_)),
      setAside_(setAsideList(queue_)),
      connectLimit_(connectLimit),
      longest_(longest),
      report_(std::move(report)) {}

std::string ReliableQueue::inFlightList(const std::string& queue) { return queue + ":inflight"; }

std::string ReliableQueue::setAsideList(const std::string& queue) { return queue + ":rejected"; }

Error ReliableQueue::markFailed(Error error) {
  state_ = InFlight::kUncertain;
  lacksMoves_ = RedisConnection::isUnknownCommand(error);
  if (connection_ && connection_->broken()) connection_.reset();
  return error;
}

Status ReliableQueue::connect() {
  if (connection_) return {};
  VELTO_TRY_ASSIGN(RedisConnection dialled, RedisConnection::dial(address_, connectLimit_));
  connection_.emplace(std::move(dialled));
  return {};
}

Status ReliableQueue::removeAcknowledgedStillHeld() {
  // The list holds taken_ from some element on, the first r acknowledged ones having been
  // removed, and perhaps one element more that a lost take brought in. The smallest r that
  // fits is taken: an element moved next that is byte for byte an acknowledged one is the
  // same record, which the server has already. When nothing fits (another consumer of the
  // same list), nothing is removed: everything goes back and may be repeated, none is lost.
  // Each step needs a reply of a few bytes, so a connection that breaks again and again still
  // gets through; the removal is one step, and a repeat of the whole finds it done.
  Result<std::int64_t> held = connection_->length(inFlight_);
  if (!held) return markFailed(held.error());
  const auto length = static_cast<std::size_t>(std::max<std::int64_t>(held.value(), 0));
  for (std::size_t removed = 0; removed <= acknowledged_; ++removed) {
    const std::size_t rest = taken_.size() - removed;
    if (length != rest && length != rest + 1) continue;
    bool fits = true;
    for (std::size_t i = 0; i < rest && fits; ++i) {
      Result<bool> same = connection_->elementIs(inFlight_, i, taken_[removed + i]);
      if (!same) return markFailed(same.error());
      fits = same.value();
    }
    if (!fits) continue;
    if (removed == acknowledged_) return {};
    if (Status trimmed = connection_->removeFirst(inFlight_, acknowledged_ - removed); !trimmed)
      return markFailed(trimmed.error());
    return {};
  }
  return {};
}

Status ReliableQueue::recover() {
  if (acknowledged_ > 0) VELTO_TRY(removeAcknowledgedStillHeld());
  taken_.clear();
  acknowledged_ = 0;
  // Tail first onto the head, so that several elements keep their order; in one step that
  // sends none of them back, however long.
  Result<std::int64_t> left = connection_->moveBack(inFlight_, queue_, kPutBackLimit);
  if (!left) return markFailed(left.error());
  if (left.value() > 0)
    return Error{fmt::format("{}: more than {} elements in flight", inFlight_, kPutBackLimit)};
  state_ = InFlight::kKnown;
  return {};
}

Result<std::optional<std::string_view>> ReliableQueue::take(Wait wait) {
  if (Status connected = connect(); !connected) return markFailed(connected.error());
  if (state_ == InFlight::kUncertain) VELTO_TRY(recover());
  std::optional<std::chrono::steady_clock::time_point> waitEnds;
  for (int turn = 0; turn < kTurnsPerTake; ++turn) {
    Result<RedisConnection::Head> head = connection_->removeFirstThenTake(
        inFlight_, acknowledged_, queue_, inFlight_, setAside_, longest_);
    // A connection that broke may have carried out the step before its answer was lost.
    if (!head) return markFailed(head.error());
    taken_.erase(taken_.begin(), taken_.begin() + static_cast<std::ptrdiff_t>(acknowledged_));
    acknowledged_ = 0;
    switch (head.value().kind) {
      case RedisConnection::Head::Kind::kTaken:
        taken_.push_back(std::move(head.value().element));
        return std::optional<std::string_view>(taken_.back());
      case RedisConnection::Head::Kind::kSetAside:
        if (report_) report_(SetAside{head.value().length, setAside_});
        continue;
      case RedisConnection::Head::Kind::kEmpty:
        if (wait == Wait::kNoWait) return std::optional<std::string_view>();
        // The wait moves nothing: what comes is taken, or set aside, by the next turn. The
        // waits of one take end within 10 s in all, so that its caller's loop turns.
        const auto now = std::chrono::steady_clock::now();
        if (!waitEnds) waitEnds = now + RedisConnection::kLongestBlock;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*waitEnds - now);
        if (left <= std::chrono::milliseconds(0)) return std::optional<std::string_view>();
        Result<bool> arrived = connection_->awaitElement(queue_, longest_, left);
        if (!arrived) return markFailed(arrived.error());
        if (!arrived.value()) return std::optional<std::string_view>();
        continue;
    }
  }
  return std::optional<std::string_view>();
}

void ReliableQueue::acknowledge() {
  if (acknowledged_ < taken_.size()) ++acknowledged_;
}

Result<std::int64_t> ReliableQueue::waiting() {
  VELTO_TRY(connect());
  Result<std::int64_t> length = connection_->length(queue_);
  // A count changes nothing in flight: a broken connection is only dialled again.
  if (!length && connection_->broken()) connection_.reset();
  return length;
}

}  // namespace velto
