#include "redis/redis_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "redis/hiredis_timeouts.hpp"
#include "util/decimal.hpp"

namespace velto {
namespace {

constexpr int kKeepAliveSeconds = 300;
// How long a blocking move waits for an element before it answers nothing: a consumer's loop
// turns at least this often while its list is empty (its watchdog expects that).
constexpr std::string_view kLongestBlockSeconds = "10";

struct HostPort {
  std::string host;
  int port = 0;
};

// Splits "host:port" ("[v6]:port" too); the port must be a decimal number up to 65535.
Result<HostPort> splitHostPort(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return Error{fmt::format("address {}: missing port in address", address)};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "localhost";
  const UnsignedConversion port = parseUnsigned(address.substr(colon + 1), {0, 65535}, "port");
  if (!port.exact()) return port.error.context(fmt::format("address {}: invalid port", address));
  return HostPort{std::move(host), static_cast<int>(port.value)};
}

// Probes an idle connection every 5 minutes, so a peer that vanished is noticed.
Status enableKeepAlive(int fd) {
  const int on = 1;
  const int seconds = kKeepAliveSeconds;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) {
    return systemError("setsockopt keep-alive", "", errno);
  }
  return {};
}

}  // namespace

Result<RedisConnection> RedisConnection::dial(const std::string& address,
                                              std::chrono::seconds connectLimit) {
  VELTO_TRY_ASSIGN(const HostPort target, splitHostPort(address));
  RedisConnection connection(redisConnectWithin(target.host.c_str(), target.port, connectLimit));
  if (!connection.context_) return Error{"cannot allocate redis context"};
  if (connection.context_->err != 0) return Error{connection.context_->errstr};
  // Commands wait as long as the server holds them (a blocking move: its own 10 s).
  redisClearCommandTimeout(connection.context_.get());
  if (Status keepAlive = enableKeepAlive(connection.context_->fd); !keepAlive)
    return keepAlive.error();
  return connection;
}

bool RedisConnection::broken() const { return context_->err != 0; }

template <std::size_t N>
Status RedisConnection::append(const std::array<std::string_view, N>& args) {
  std::array<const char*, N> argv{};
  std::array<std::size_t, N> lengths{};
  for (std::size_t i = 0; i < N; ++i) {
    argv[i] = args[i].data();
    lengths[i] = args[i].size();
  }
  if (redisAppendCommandArgv(context_.get(), static_cast<int>(N), argv.data(), lengths.data()) !=
      REDIS_OK) {
    return Error{context_->err != 0 ? context_->errstr : "cannot queue a command"};
  }
  return {};
}

Result<RedisConnection::Reply> RedisConnection::reply() {
  void* received = nullptr;
  const int status = redisGetReply(context_.get(), &received);
  Reply reply(static_cast<redisReply*>(received));
  if (status != REDIS_OK || !reply)
    return Error{context_->err != 0 ? context_->errstr : "no reply"};
  if (reply->type == REDIS_REPLY_ERROR) return Error{std::string(reply->str, reply->len)};
  return reply;
}

template <std::size_t N>
Result<RedisConnection::Reply> RedisConnection::command(
    const std::array<std::string_view, N>& args) {
  VELTO_TRY(append(args));
  return reply();
}

namespace {

// The element of a move's reply.
Result<std::string> movedElement(const redisReply* reply) {
  if (reply->type == REDIS_REPLY_NIL) return Error{"redis: nil reply"};
  if (reply->type != REDIS_REPLY_STRING) {
    return Error{fmt::format("unexpected reply type {}", reply->type)};
  }
  return std::string(reply->str, reply->len);
}

}  // namespace

namespace {

// A reply to LPOP: the element removed, or nil for an empty list.
template <class Reply>
Status removedElement(const Result<Reply>& removed) {
  if (!removed) return removed.error();
  if (const int type = removed.value()->type; type != REDIS_REPLY_NIL && type != REDIS_REPLY_STRING)
    return Error{fmt::format("unexpected reply type {}", type)};
  return {};
}

}  // namespace

Result<std::optional<std::string>> RedisConnection::removeFirstThenMove(const std::string& done,
                                                                        std::size_t removals,
                                                                        const std::string& from,
                                                                        const std::string& to,
                                                                        Wait wait) {
  for (std::size_t i = 0; i < removals; ++i)
    VELTO_TRY(append(std::array<std::string_view, 2>{"LPOP", done}));
  if (wait == Wait::kBlock) {
    VELTO_TRY(append(std::array<std::string_view, 6>{"BLMOVE", from, to, "LEFT", "RIGHT",
                                                     kLongestBlockSeconds}));
  } else {
    VELTO_TRY(append(std::array<std::string_view, 5>{"LMOVE", from, to, "LEFT", "RIGHT"}));
  }
  // Every reply is read, so that the connection stays in step whatever the first ones say.
  Status removed;
  for (std::size_t i = 0; i < removals; ++i) {
    Status each = removedElement(reply());
    if (!each && broken()) return each.error();
    if (removed && !each) removed = each;
  }
  Result<Reply> moved = reply();
  if (!removed) return removed.error();
  if (!moved) return moved.error();
  if (moved.value()->type == REDIS_REPLY_NIL) return std::optional<std::string>();
  Result<std::string> element = movedElement(moved.value().get());
  if (!element) return element.error();
  return std::optional<std::string>(std::move(element).value());
}

Result<std::vector<std::string>> RedisConnection::elements(const std::string& list) {
  VELTO_TRY_ASSIGN(const Reply answer,
                   command(std::array<std::string_view, 4>{"LRANGE", list, "0", "-1"}));
  const redisReply* reply = answer.get();
  if (reply->type != REDIS_REPLY_ARRAY) {
    return Error{fmt::format("unexpected reply type {}", reply->type)};
  }
  std::vector<std::string> elements;
  elements.reserve(reply->elements);
  for (std::size_t i = 0; i < reply->elements; ++i) {
    const redisReply* element = reply->element[i];
    if (element->type != REDIS_REPLY_STRING) {
      return Error{fmt::format("unexpected element type {}", element->type)};
    }
    elements.emplace_back(element->str, element->len);
  }
  return elements;
}

Result<std::optional<std::string>> RedisConnection::moveLastToFirst(const std::string& from,
                                                                    const std::string& to) {
  Result<Reply> answer =
      command(std::array<std::string_view, 5>{"LMOVE", from, to, "RIGHT", "LEFT"});
  if (!answer) return answer.error();
  const redisReply* reply = answer.value().get();
  if (reply->type == REDIS_REPLY_NIL) return std::optional<std::string>();
  if (reply->type != REDIS_REPLY_STRING) {
    return Error{fmt::format("unexpected reply type {}", reply->type)};
  }
  return std::optional<std::string>(std::string(reply->str, reply->len));
}

Status RedisConnection::removeFirst(const std::string& list) {
  return removedElement(command(std::array<std::string_view, 2>{"LPOP", list}));
}

Result<std::int64_t> RedisConnection::length(const std::string& list) {
  VELTO_TRY_ASSIGN(const Reply answer, command(std::array<std::string_view, 2>{"LLEN", list}));
  const redisReply* reply = answer.get();
  if (reply->type != REDIS_REPLY_INTEGER) {
    return Error{fmt::format("unexpected reply type {}", reply->type)};
  }
  return static_cast<std::int64_t>(reply->integer);
}

bool RedisConnection::isUnknownCommand(const Error& error) {
  return error.message.starts_with("ERR unknown command");
}

}  // namespace velto
