#pragma once

#include <hiredis/hiredis.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velto {

// One TCP connection to a Redis server, owned; closed when dropped.
class RedisConnection {
 public:
  // Connects to "host:port" within connectLimit, with TCP keep-alive every 5 minutes and no
  // time-out on commands.
  static Result<RedisConnection> dial(const std::string& address,
                                      std::chrono::seconds connectLimit);

  // BLMOVE from the head of `from` to the tail of `to` with no time-out: waits until `from`
  // has an element, moves it in one step and returns it.
  Result<std::string> blockingMoveFirstToLast(const std::string& from, const std::string& to);

  // LMOVE from the tail of `from` to the head of `to`: the element moved, or nothing when
  // `from` is empty.
  Result<std::optional<std::string>> moveLastToFirst(const std::string& from,
                                                     const std::string& to);

  // RPOP without taking the element: removes the last element of `list`, if any.
  Status removeLast(const std::string& list);

  // RPOP of `done` and BLMOVE from `from` to `to`, sent together in one write: removes the
  // last element of `done`, then waits for an element of `from` as blockingMoveFirstToLast
  // does. When the connection breaks, either, both or neither may have been carried out.
  Result<std::string> removeLastThenBlockingMove(const std::string& done, const std::string& from,
                                                 const std::string& to);

  // LRANGE 0 -1: every element of `list`, head first.
  Result<std::vector<std::string>> elements(const std::string& list);

  // LLEN: the number of elements of `list` (0 when there is no such key).
  Result<std::int64_t> length(const std::string& list);

  // Whether the connection itself failed (as opposed to the server answering with an error);
  // a broken connection serves no further command.
  [[nodiscard]] bool broken() const;

  // Whether an error came from a server that does not know the command it was sent (such as
  // BLMOVE and LMOVE on a Redis before 6.2).
  static bool isUnknownCommand(const Error& error);

 private:
  struct ContextDeleter {
    void operator()(redisContext* context) const { redisFree(context); }
  };
  struct ReplyDeleter {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
  };
  using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

  explicit RedisConnection(redisContext* context) : context_(context) {}
  // Adds a command to what the next read sends.
  template <std::size_t N>
  Status append(const std::array<std::string_view, N>& args);
  // Sends what was appended, if anything, and reads the next reply; an error reply or a
  // failed connection is an error.
  Result<Reply> reply();
  // Sends one command and reads its reply.
  template <std::size_t N>
  Result<Reply> command(const std::array<std::string_view, N>& args);

  std::unique_ptr<redisContext, ContextDeleter> context_;
};

}  // namespace velto
