#include "redis/reliable_queue.hpp"

#include <fmt/format.h>

namespace velto {
namespace {

// The in-flight list holds at most the one element being worked on; more than this many can
// only come from another consumer of the same list, and are put back over several takes.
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

Error ReliableQueue::failed(Error error) {
  lacksMoves_ = RedisConnection::isUnknownCommand(error);
  if (connection_ && connection_->broken()) connection_.reset();
  return error;
}

Status ReliableQueue::connect() {
  if (connection_) return {};
  Result<RedisConnection> dialled = RedisConnection::dial(address_, connectLimit_);
  if (!dialled) return failed(dialled.error());
  connection_.emplace(std::move(dialled.value()));
  return {};
}

Status ReliableQueue::settle() {
  if (state_ == InFlight::kRemovedOrMoved) {
    // The in-flight list holds the acknowledged element (nothing was carried out), nothing
    // (the removal was), or the next element (both were). Only the first is removed; an
    // element moved next that is byte for byte the acknowledged one is the same record,
    // which the server has already.
    Result<std::vector<std::string>> held = connection_->elements(inFlight_);
    if (!held) return failed(held.error());
    if (!held.value().empty() && held.value().back() == element_) {
      if (Status removed = connection_->removeLast(inFlight_); !removed)
        return failed(removed.error());
    }
    state_ = InFlight::kUnknown;
  }
  if (state_ == InFlight::kUnknown || state_ == InFlight::kTaken) {
    // Tail first onto the head, so that several elements keep their order.
    for (int moved = 0; moved < kPutBackLimit; ++moved) {
      Result<std::optional<std::string>> back = connection_->moveLastToFirst(inFlight_, queue_);
      if (!back) return failed(back.error());
      if (!back.value()) {
        state_ = InFlight::kEmpty;
        return {};
      }
    }
    return Error{fmt::format("{}: more than {} elements in flight", inFlight_, kPutBackLimit)};
  }
  return {};
}

Result<std::string_view> ReliableQueue::take() {
  VELTO_TRY(connect());
  VELTO_TRY(settle());
  const InFlight before = state_;
  Result<std::string> taken =
      before == InFlight::kAcknowledged
          ? connection_->removeLastThenBlockingMove(inFlight_, queue_, inFlight_)
          : connection_->blockingMoveFirstToLast(queue_, inFlight_);
  if (!taken) {
    // A connection that broke may have carried out the commands before their answers were
    // lost; a command the server refused may have been followed by one it carried out.
    state_ = connection_->broken() && before == InFlight::kAcknowledged ? InFlight::kRemovedOrMoved
                                                                        : InFlight::kUnknown;
    return failed(taken.error());
  }
  element_ = std::move(taken).value();
  state_ = InFlight::kTaken;
  return std::string_view(element_);
}

void ReliableQueue::acknowledge() {
  if (state_ == InFlight::kTaken) state_ = InFlight::kAcknowledged;
}

Result<std::int64_t> ReliableQueue::waiting() {
  VELTO_TRY(connect());
  Result<std::int64_t> length = connection_->length(queue_);
  if (!length) return failed(length.error());
  return length;
}

}  // namespace velto
