#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "redis/redis_connection.hpp"
#include "util/error.hpp"

namespace velto {

// A Redis list drained with at-least-once delivery, several elements at a time. Each element is
// moved in one step from the head of the list to the tail of an in-flight list of this
// consumer, so that the in-flight list holds the elements taken, eldest first, and leaves it
// only once the consumer has acknowledged it (eldest first). An element taken by a consumer
// that is killed, or whose connection breaks, is never lost: before anything else is taken,
// what was left in flight goes back to the head of the list, in its order, and is taken again
// first. So a kill repeats at most the elements in flight. A connection that breaks is dialled
// again at the next take.
//
// An element longer than a bound is never read: on the server, in the same step as the take, it
// moves whole to the tail of a list beside the queue, where an operator can read it, and the
// next element is taken at once. Nothing the queue reads holds more than one element of at most
// the bound.
class ReliableQueue {
 public:
  using Wait = RedisConnection::Wait;

  // An element set aside for its length: how long it is, and the list it went to.
  struct SetAside {
    std::int64_t length = 0;
    std::string_view list;
  };
  using SetAsideReport = std::function<void(const SetAside&)>;

  // Drains `queue` over `connection`, redialling `address` within connectLimit when needed;
  // takes elements of at most `longest` bytes, and tells `report` of each one set aside.
  ReliableQueue(RedisConnection connection, std::string address, std::string queue,
                std::chrono::seconds connectLimit, std::size_t longest, SetAsideReport report);

  // The in-flight list of a queue: the queue's name with a suffix that producers do not use.
  static std::string inFlightList(const std::string& queue);
  // The list beside a queue for the elements too long to take.
  static std::string setAsideList(const std::string& queue);

  // The next element, taken behind those still in flight: with kBlock it waits up to 10 s
  // in all while the queue is empty, with kNoWait not at all; nothing when none came (kBlock too,
  // rarely, after a run of elements set aside). The element stays valid until it is
  // acknowledged or a take fails. The removals of acknowledged elements go in the same step as
  // the take. A failed take forgets every element taken and not acknowledged: the next take
  // that reaches the server first puts them back at the head of the queue, in order, (and
  // removes the acknowledged ones still there), and they are taken again.
  Result<std::optional<std::string_view>> take(Wait wait);

  // The eldest element in flight that is not acknowledged is done with: it is removed from the
  // in-flight list with the next take.
  void acknowledge();

  // How many elements are taken and not yet acknowledged.
  [[nodiscard]] std::size_t inFlight() const { return taken_.size() - acknowledged_; }

  // How many elements wait in the queue behind those taken; leaves what is in flight as it is.
  Result<std::int64_t> waiting();

  // Whether the last failure came from a server without the list-moving commands (Redis
  // before 6.2), which no retry mends.
  [[nodiscard]] bool serverLacksMoves() const { return lacksMoves_; }

 private:
  // What the in-flight list holds, as far as this consumer knows.
  enum class InFlight {
    kKnown,  // exactly taken_, the leading acknowledged_ of them still to be removed
    // After the start, or after a failure: any of the acknowledged elements may have been
    // removed, and one element more than taken_ may have been moved in.
    kUncertain,
  };

  Status connect();
  // Brings the in-flight list back to a known state after kUncertain.
  Status recover();
  // Removes the acknowledged elements that recover() finds still in flight, in steps whose
  // replies are a few bytes each, comparing the elements on the server.
  Status removeAcknowledgedStillHeld();
  // Marks the in-flight list uncertain, notes whether the server lacks the moves, and drops a
  // connection that broke; gives back error.
  Error markFailed(Error error);

  std::optional<RedisConnection> connection_;
  std::string address_;
  std::string queue_;
  std::string inFlight_;
  std::string setAside_;
  std::deque<std::string> taken_;  // the elements in flight, eldest first
  std::size_t acknowledged_ = 0;   // how many of the first of taken_ are acknowledged
  std::chrono::seconds connectLimit_;
  std::size_t longest_;
  SetAsideReport report_;
  InFlight state_ = InFlight::kUncertain;
  bool lacksMoves_ = false;
};

}  // namespace velto
