#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace velto {

// One TCP connection to a Redis server, owned; closed when dropped.
class RedisConnection {
 public:
  // Connects to "host:port" within connectLimit, with TCP keep-alive every 5 minutes and no
  // time-out on commands.
  static Result<RedisConnection> dial(const std::string& address,
                                      std::chrono::seconds connectLimit);

  // BLPOP on one list with no time-out: waits until the list has an element and returns it.
  // A reply that is not a list name and an element is an error.
  Result<std::string> blockingPopLeft(const std::string& list);

  // Whether the connection itself failed (as opposed to the server answering with an error);
  // a broken connection serves no further command.
  [[nodiscard]] bool broken() const;

 private:
  struct ContextDeleter {
    void operator()(redisContext* context) const { redisFree(context); }
  };
  explicit RedisConnection(redisContext* context) : context_(context) {}
  std::unique_ptr<redisContext, ContextDeleter> context_;
};

}  // namespace velto
