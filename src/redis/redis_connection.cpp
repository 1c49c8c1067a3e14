#include "redis/redis_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "redis/hiredis_timeouts.hpp"
#include "util/decimal.hpp"

namespace velto {
namespace {

constexpr int kKeepAliveSeconds = 300;
// The header of a bulk reply is "$" and up to 20 digits, then CR LF.
constexpr std::size_t kHeaderPeek = 24;
constexpr int kHeaderTries = 1000;
// What is read at a time of an element read past.
constexpr std::size_t kSkipPiece = 16384;

// KEYS: the in-flight list, the queue, the in-flight list again (where a taken element goes),
// the list beside the queue for elements too long; ARGV: the removals, the longest element.
// An element too long is answered by its length alone, so that its bytes never leave the
// server. Lua holds its copy only for the call; its collector then frees it.
constexpr std::string_view kTakeScript = R"lua(
local removals = tonumber(ARGV[1])
if removals > 0 then redis.call('LTRIM', KEYS[1], removals, -1) end
local head = redis.call('LINDEX', KEYS[2], 0)
if not head then return false end
local length = string.len(head)
if length > tonumber(ARGV[2]) then
  head = nil
  redis.call('LMOVE', KEYS[2], KEYS[4], 'LEFT', 'RIGHT')
  return length
end
return redis.call('LMOVE', KEYS[2], KEYS[3], 'LEFT', 'RIGHT')
)lua";

// KEYS: from, to; ARGV: the most elements moved. Answers how many are left in from.
constexpr std::string_view kMoveBackScript = R"lua(
for _ = 1, tonumber(ARGV[1]) do
  if not redis.call('LMOVE', KEYS[1], KEYS[2], 'RIGHT', 'LEFT') then break end
end
return redis.call('LLEN', KEYS[1])
)lua";

// KEYS: the list; ARGV: the index, the element expected there. Answers 1 or 0.
constexpr std::string_view kElementIsScript = R"lua(
if redis.call('LINDEX', KEYS[1], ARGV[1]) == ARGV[2] then return 1 end
return 0
)lua";

// By RedisConnection::Script.
constexpr std::array<std::string_view, 3> kScriptTexts{kTakeScript, kMoveBackScript,
                                                       kElementIsScript};
// The most words of one command: EVALSHA, its digest, the key count, four keys, two arguments.
constexpr std::size_t kMostArguments = 9;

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
  // The number of probes stays at the system's setting. With nine, a common Linux default, a
  // silent peer is given up after about 300 + 9 * 300 = 3000 seconds.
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
  if (redisClearCommandTimeout(connection.context_.get()) != REDIS_OK)
    return Error{connection.context_->errstr}.context("clear the command time-out");
  VELTO_TRY(enableKeepAlive(connection.context_->fd));
  return connection;
}

bool RedisConnection::broken() const { return failed_ || context_->err != 0; }

Error RedisConnection::fail(Error why) {
  failed_ = true;
  return why;
}

Error RedisConnection::failedRead(ssize_t got) {
  return fail(got == 0 ? Error{"Server closed the connection"} : systemError("recv", "", errno));
}

Status RedisConnection::append(std::span<const std::string_view> args) {
  std::array<const char*, kMostArguments> argv{};
  std::array<std::size_t, kMostArguments> lengths{};
  if (args.size() > kMostArguments) return Error{"too many arguments for one command"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv.at(i) = args[i].data();
    lengths.at(i) = args[i].size();
  }
  if (redisAppendCommandArgv(context_.get(), static_cast<int>(args.size()), argv.data(),
                             lengths.data()) != REDIS_OK) {
    return Error{context_->err != 0 ? context_->errstr : "cannot queue a command"};
  }
  return {};
}

Result<RedisConnection::Reply> RedisConnection::reply() {
  if (failed_) return Error{"connection already failed"};
  void* received = nullptr;
  const int status = redisGetReply(context_.get(), &received);
  Reply reply(static_cast<redisReply*>(received));
  if (status != REDIS_OK || !reply)
    return Error{context_->err != 0 ? context_->errstr : "no reply"};
  if (reply->type == REDIS_REPLY_ERROR) return Error{std::string(reply->str, reply->len)};
  return reply;
}

Result<RedisConnection::Reply> RedisConnection::command(std::span<const std::string_view> args) {
  VELTO_TRY(append(args));
  return reply();
}

Result<RedisConnection::Reply> RedisConnection::evaluate(Script script,
                                                         std::span<const std::string_view> keys,
                                                         std::span<const std::string_view> args) {
  std::string& digest = digests_.at(script);
  const std::string keyCount = std::to_string(keys.size());
  // A server restarted or flushed forgets its scripts: loaded again, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (digest.empty()) {
      VELTO_TRY_ASSIGN(const Reply loaded, command(std::array<std::string_view, 3>{
                                               "SCRIPT", "LOAD", kScriptTexts.at(script)}));
      if (loaded->type != REDIS_REPLY_STRING)
        return Error{fmt::format("unexpected reply type {}", loaded->type)};
      digest.assign(loaded->str, loaded->len);
    }
    std::array<std::string_view, kMostArguments> call{"EVALSHA", digest, keyCount};
    std::size_t count = 3;
    for (const std::string_view key : keys) call.at(count++) = key;
    for (const std::string_view arg : args) call.at(count++) = arg;
    Result<Reply> answer = command(std::span<const std::string_view>(call.data(), count));
    if (answer || broken() || !answer.error().message.starts_with("NOSCRIPT")) return answer;
    digest.clear();
  }
  return Error{"the server does not keep the script it was given"};
}

Status RedisConnection::flush() {
  int done = 0;
  while (done == 0) {
    if (redisBufferWrite(context_.get(), &done) != REDIS_OK) return Error{context_->errstr};
  }
  return {};
}

Status RedisConnection::skip(std::uint64_t count) {
  std::array<char, kSkipPiece> piece{};
  while (count > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, piece.size()));
    const ssize_t got = ::recv(context_->fd, piece.data(), want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return failedRead(got);
    count -= static_cast<std::uint64_t>(got);
  }
  return {};
}

namespace {

// The length a bulk reply's header announces ("$123\r\n"), with the header's own length; nothing
// for any other reply, or a header not yet whole.
struct BulkHeader {
  std::uint64_t length = 0;  // wider than a 32-bit size_t: Redis may be set to send more
  std::size_t headerLength = 0;
};
std::optional<BulkHeader> bulkHeader(std::string_view seen) {
  const std::size_t end = seen.find("\r\n");
  if (seen.size() < 2 || seen.front() != '$' || end == std::string_view::npos) return std::nullopt;
  const UnsignedConversion length = parseUnsigned(seen.substr(1, end - 1));
  if (!length.exact()) return std::nullopt;
  return BulkHeader{length.value, end + 2};
}

}  // namespace

Result<bool> RedisConnection::awaitElement(const std::string& list, std::size_t most,
                                           std::chrono::milliseconds within) {
  if (failed_) return Error{"connection already failed"};
  // Never 0, which would wait for good: in seconds, with the milliseconds only when there are.
  const std::int64_t wait = std::clamp<std::int64_t>(within.count(), 1, kLongestBlock.count());
  const std::string seconds = wait % 1000 == 0 ? fmt::format("{}", wait / 1000)
                                               : fmt::format("{}.{:03}", wait / 1000, wait % 1000);
  VELTO_TRY(append(std::array<std::string_view, 6>{"BLMOVE", list, list, "LEFT", "LEFT", seconds}));
  VELTO_TRY(flush());
  // Every earlier reply was read whole, so the reader holds nothing of this one yet: its
  // header is looked at in the socket before the reader takes any of it.
  if (context_->reader->len > context_->reader->pos)
    return fail(Error{"redis replies out of step"});
  std::array<char, kHeaderPeek> seen{};
  std::size_t got = 0;
  for (int tries = 0;; ++tries) {
    // Blocks, without a wake-up, until the server answers: within the wait it was given.
    const ssize_t peeked = ::recv(context_->fd, seen.data(), seen.size(), MSG_PEEK);
    if (peeked < 0 && errno == EINTR) continue;
    if (peeked <= 0) return failedRead(peeked);
    got = static_cast<std::size_t>(peeked);
    const std::string_view head(seen.data(), got);
    if (head.find("\r\n") != std::string_view::npos || got == seen.size()) break;
    // A header split over two packets: its rest follows at once.
    if (tries == kHeaderTries) return fail(Error{"redis reply header incomplete"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (const std::optional<BulkHeader> header = bulkHeader(std::string_view(seen.data(), got));
      header && header->length > most) {
    VELTO_TRY(skip(header->headerLength + header->length + 2));  // the element and its CR LF
    return true;
  }
  VELTO_TRY_ASSIGN(const Reply answer, reply());
  if (answer->type == REDIS_REPLY_NIL) return false;
  if (answer->type != REDIS_REPLY_STRING)
    return Error{fmt::format("unexpected reply type {}", answer->type)};
  return true;
}

Result<RedisConnection::Head> RedisConnection::removeFirstThenTake(
    const std::string& done, std::size_t removals, const std::string& from, const std::string& to,
    const std::string& aside, std::size_t most) {
  const std::string removalsText = std::to_string(removals);
  const std::string mostText = std::to_string(most);
  VELTO_TRY_ASSIGN(const Reply answer,
                   evaluate(kTake, std::array<std::string_view, 4>{done, from, to, aside},
                            std::array<std::string_view, 2>{removalsText, mostText}));
  Head head;
  switch (answer->type) {
    case REDIS_REPLY_NIL:
      return head;
    case REDIS_REPLY_INTEGER:
      head.kind = Head::Kind::kSetAside;
      head.length = static_cast<std::int64_t>(answer->integer);
      return head;
    case REDIS_REPLY_STRING:
      head.kind = Head::Kind::kTaken;
      head.element.assign(answer->str, answer->len);
      return head;
    default:
      return Error{fmt::format("unexpected reply type {}", answer->type)};
  }
}

Result<std::int64_t> RedisConnection::moveBack(const std::string& from, const std::string& to,
                                               std::size_t most) {
  const std::string mostText = std::to_string(most);
  VELTO_TRY_ASSIGN(const Reply answer,
                   evaluate(kMoveBack, std::array<std::string_view, 2>{from, to},
                            std::array<std::string_view, 1>{mostText}));
  if (answer->type != REDIS_REPLY_INTEGER)
    return Error{fmt::format("unexpected reply type {}", answer->type)};
  return static_cast<std::int64_t>(answer->integer);
}

Result<bool> RedisConnection::elementIs(const std::string& list, std::size_t index,
                                        std::string_view expected) {
  const std::string indexText = std::to_string(index);
  VELTO_TRY_ASSIGN(const Reply answer,
                   evaluate(kElementIs, std::array<std::string_view, 1>{list},
                            std::array<std::string_view, 2>{indexText, expected}));
  if (answer->type != REDIS_REPLY_INTEGER)
    return Error{fmt::format("unexpected reply type {}", answer->type)};
  return answer->integer == 1;
}

Status RedisConnection::removeFirst(const std::string& list, std::size_t count) {
  const std::string first = std::to_string(count);
  VELTO_TRY_ASSIGN(const Reply answer,
                   command(std::array<std::string_view, 4>{"LTRIM", list, first, "-1"}));
  if (answer->type != REDIS_REPLY_STATUS)
    return Error{fmt::format("unexpected reply type {}", answer->type)};
  return {};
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
  // The second form is what a script's call of an unknown command gives.
  return error.message.starts_with("ERR unknown command") ||
         error.message.find("Unknown Redis command called from Lua script") != std::string::npos;
}

}  // namespace velto
