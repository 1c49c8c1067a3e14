#include "redis/reliable_queue.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace velto {
namespace {

// The in-flight list holds at most the elements of one window; more than this many can only
// come from another consumer of the same list, and are put back over several takes.
constexpr int kPutBackLimit = 1000;

}  // namespace

ReliableQueue::ReliableQueue(RedisConnection connection, std::string address, std::string queue,
                             std::chrono::seconds connectLimit)
    : connection_(std::move(connection)),
      address_(std::move(address)),
      queue_(std::move(queue)),
      inFlight_(inFlightList(queue_)),
      connectLimit_(connectLimit) {}

std::string ReliableQueue::inFlightList(const std::string& queue) { return queue + ":inflight"; }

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
  // removed, and perhaps one element more that a lost move brought in. The smallest r that
  // fits is taken: an element moved next that is byte for byte an acknowledged one is the
  // same record, which the server has already. When nothing fits (another consumer of the
  // same list), nothing is removed: everything goes back and may be repeated, none is lost.
  Result<std::vector<std::string>> held = connection_->elements(inFlight_);
  if (!held) return markFailed(held.error());
  const std::vector<std::string>& list = held.value();
  for (std::size_t removed = 0; removed <= acknowledged_; ++removed) {
    const std::size_t rest = taken_.size() - removed;
    if (list.size() != rest && list.size() != rest + 1) continue;
    if (!std::equal(taken_.begin() + static_cast<std::ptrdiff_t>(removed), taken_.end(),
                    list.begin()))
      continue;
    for (std::size_t i = removed; i < acknowledged_; ++i) {
      if (Status each = connection_->removeFirst(inFlight_); !each) return markFailed(each.error());
    }
    return {};
  }
  return {};
}

Status ReliableQueue::recover() {
  if (acknowledged_ > 0) VELTO_TRY(removeAcknowledgedStillHeld());
  taken_.clear();
  acknowledged_ = 0;
  // Tail first onto the head, so that several elements keep their order.
  for (int moved = 0; moved < kPutBackLimit; ++moved) {
    Result<std::optional<std::string>> back = connection_->moveLastToFirst(inFlight_, queue_);
    if (!back) return markFailed(back.error());
    if (!back.value()) {
      state_ = InFlight::kKnown;
      return {};
    }
  }
  return Error{fmt::format("{}: more than {} elements in flight", inFlight_, kPutBackLimit)};
}

Result<std::optional<std::string_view>> ReliableQueue::take(Wait wait) {
  if (Status connected = connect(); !connected) return markFailed(connected.error());
  if (state_ == InFlight::kUncertain) VELTO_TRY(recover());
  Result<std::optional<std::string>> taken =
      connection_->removeFirstThenMove(inFlight_, acknowledged_, queue_, inFlight_, wait);
  // A connection that broke may have carried out the commands before their answers were lost;
  // a command the server refused may have been followed by one it carried out.
  if (!taken) return markFailed(taken.error());
  taken_.erase(taken_.begin(), taken_.begin() + static_cast<std::ptrdiff_t>(acknowledged_));
  acknowledged_ = 0;
  if (!taken.value()) return std::optional<std::string_view>();
  taken_.push_back(std::move(*taken.value()));
  return std::optional<std::string_view>(taken_.back());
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
