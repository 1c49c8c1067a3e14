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

  // Whether a move waits for an element.
  enum class Wait { kBlock, kNoWait };

  // LPOP of `done`, `removals` times, then a move from the head of `from` to the tail of `to`
  // (BLMOVE waiting up to 10 s for kBlock, LMOVE for kNoWait), all sent in one write: the
  // element moved, or nothing when `from` was empty (for kBlock: stayed empty for 10 s). When
  // the connection breaks, any leading part of the commands may have been carried out.
  Result<std::optional<std::string>> removeFirstThenMove(const std::string& done,
                                                         std::size_t removals,
                                                         const std::string& from,
                                                         const std::string& to, Wait wait);

  // LMOVE from the tail of `from` to the head of `to`: the element moved, or nothing when
  // `from` is empty.
  Result<std::optional<std::string>> moveLastToFirst(const std::string& from,
                                                     const std::string& to);

  // LPOP without taking the element: removes the first element of `list`, if any.
  Status removeFirst(const std::string& list);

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
