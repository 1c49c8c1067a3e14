#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "redis/redis_connection.hpp"
#include "util/error.hpp"

namespace velto {

// A Redis list drained with at-least-once delivery. Each element is moved in one step into an
// in-flight list of this consumer and leaves it only once the consumer has acknowledged it, so
// an element taken by a consumer that is killed, or whose connection breaks, is never lost:
// before anything else is taken, what was left in flight goes back to the head of the list
// and is taken again first. A connection that breaks is dialled again at the next take.
class ReliableQueue {
 public:
  // Drains `queue` over `connection`, redialling `address` within connectLimit when needed.
  ReliableQueue(RedisConnection connection, std::string address, std::string queue,
                std::chrono::seconds connectLimit);

  // The in-flight list of a queue: the queue's name with a suffix that producers do not use.
  static std::string inFlightList(const std::string& queue);

  // The next element, waiting for as long as the queue is empty; valid until the next take.
  // Settles first what the last element or connection left: removes the acknowledged
  // element (in the same write as the move of the next), or puts back an element that was
  // not acknowledged. Without acknowledge(), the element taken before is taken again.
  Result<std::string_view> take();

  // The element last taken is done with: it is removed from the in-flight list before the
  // next take.
  void acknowledge();

  // How many elements wait in the queue behind the one taken.
  Result<std::int64_t> waiting();

  // Whether the last failure came from a server without the list-moving commands (Redis
  // before 6.2), which no retry mends.
  [[nodiscard]] bool serverLacksMoves() const { return lacksMoves_; }

 private:
  // What the in-flight list may hold, as far as this consumer knows.
  enum class InFlight {
    kUnknown,       // after the start, or after a take whose move may have happened
    kEmpty,         // nothing of ours
    kTaken,         // the element last taken, not acknowledged
    kAcknowledged,  // the element last taken, acknowledged, not yet removed
    // The connection broke while the acknowledged element was removed and the next moved:
    // neither, the removal or both may have been carried out.
    kRemovedOrMoved,
  };

  Status connect();
  Status settle();
  // Drops a connection that broke; keeps the error for serverLacksMoves().
  Error failed(Error error);

  std::optional<RedisConnection> connection_;
  std::string address_;
  std::string queue_;
  std::string inFlight_;
  std::string element_;  // the element last taken
  std::chrono::seconds connectLimit_;
  InFlight state_ = InFlight::kUnknown;
  bool lacksMoves_ = false;
};

}  // namespace velto
