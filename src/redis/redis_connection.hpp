#pragma once

#include <hiredis/hiredis.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velto {

// One TCP connection to a Redis server, owned; closed when dropped. No reply it reads holds
// more than one element, and none an element longer than the bound its caller gives (the
// reader of hiredis 0.14 takes a bulk of any length whole): what may be long is measured and
// moved on the server, by Lua scripts.
class RedisConnection {
 public:
  // Connects to "host:port" within connectLimit, with TCP keep-alive every 5 minutes and no
  // time-out on commands.
  static Result<RedisConnection> dial(const std::string& address,
                                      std::chrono::seconds connectLimit);

  // Whether a take waits for an element.
  enum class Wait { kBlock, kNoWait };

  // What a take found at the head of a list.
  struct Head {
    enum class Kind { kTaken, kSetAside, kEmpty };
    Kind kind = Kind::kEmpty;
    std::string element;      // kTaken: the element moved
    std::int64_t length = 0;  // kSetAside: the length of the element set aside, in bytes
  };

  // In one step on the server, which never sends an element longer than `most` bytes: removes
  // the first `removals` elements of `done`, then moves the head of `from` to the tail of `to`
  // when it is at most `most` bytes long, or to the tail of `aside` when it is longer. When
  // the connection breaks, the step may or may not have been carried out.
  Result<Head> removeFirstThenTake(const std::string& done, std::size_t removals,
                                   const std::string& from, const std::string& to,
                                   const std::string& aside, std::size_t most);

  // The longest a blocking move waits for an element before it answers nothing: a consumer's
  // loop turns at least this often while its list is empty (its watchdog expects that).
  static constexpr std::chrono::milliseconds kLongestBlock{10000};

  // Waits up to `within` (at most kLongestBlock) until `list` holds an element, and leaves it
  // where it is (BLMOVE from the head back onto the head): whether one came. An element longer
  // than `most` bytes is read past in small pieces, never held whole.
  Result<bool> awaitElement(const std::string& list, std::size_t most,
                            std::chrono::milliseconds within);

  // Moves up to `most` elements, in one step, from the tail of `from` onto the head of `to`,
  // so that they keep their order: how many are left in `from`. No element is sent back.
  Result<std::int64_t> moveBack(const std::string& from, const std::string& to, std::size_t most);

  // Whether the element at `index` of `list` is byte for byte `expected`; the element itself
  // is not sent back.
  Result<bool> elementIs(const std::string& list, std::size_t index, std::string_view expected);

  // LTRIM: removes the first `count` elements of `list` (all of them when it has fewer).
  Status removeFirst(const std::string& list, std::size_t count);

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

  // The Lua scripts this connection runs; each is loaded once and then called by its digest.
  enum Script : std::size_t { kTake, kMoveBack, kElementIs, kScripts };

  explicit RedisConnection(redisContext* context) : context_(context) {}
  // Adds a command to what the next read sends.
  Status append(std::span<const std::string_view> args);
  // Sends what was appended, if anything, and reads the next reply; an error reply or a
  // failed connection is an error.
  Result<Reply> reply();
  // Sends one command and reads its reply.
  Result<Reply> command(std::span<const std::string_view> args);
  // Runs a script with its keys and arguments (EVALSHA, loading the script first when the
  // server does not hold it).
  Result<Reply> evaluate(Script script, std::span<const std::string_view> keys,
                         std::span<const std::string_view> args);
  // Sends what was appended without reading anything.
  Status flush();
  // Reads past `count` bytes of the connection without keeping them.
  Status skip(std::uint64_t count);
  // Marks the connection failed; gives back `why`.
  Error fail(Error why);
  // fail() for a read of our own that gave `got` (0: the server closed the connection).
  Error failedRead(ssize_t got);

  std::unique_ptr<redisContext, ContextDeleter> context_;
  std::array<std::string, kScripts> digests_;  // of the scripts loaded, empty for the others
  bool failed_ = false;                        // a read of our own found the connection broken
};

}  // namespace velto
