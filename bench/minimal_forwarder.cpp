// The least a forwarder must do per record, as a reference for fenu's cost: take the record
// from a Redis list, one POST over one kept-alive HTTPS connection, one line on standard output.
//
//   minimal_forwarder URL BODIES REDIS_PORT LIST [move|pop]
//
// move (the default) takes each record as fenu does, so that it is never lost: BLMOVE into the
// in-flight list LIST:inflight, the post, then RPOP of the in-flight list, sent in one write
// with the BLMOVE of the next record. pop is the one BLPOP a forwarder needs when a record in
// flight may be lost, to show what the guarantee costs.
//
// BODIES holds one upload body per line, the reduced form of the records that will arrive on
// LIST, in the same order; all of them are in memory before the first pop. The i-th popped
// record is answered by posting the i-th body, so the popped element is read but never decoded
// and no body is encoded: the pop and the upload bytes are the forwarder's, the work between
// them is left out. The request options are the forwarder's poster's (JSON content type, no
// 100-continue, the same limits, the status line kept from the response head), all set once;
// where the poster offers HTTP/2 by ALPN and keeps several posts in flight, this reference holds
// to HTTP/1.1 and one post per round trip, the least a forwarder can do (on the rate rows'
// endpoint, which speaks HTTP/1.1 alone, the two speak alike). Each record's line carries its
// number and the answer's status text, written in one call.
//
// Once connected to Redis it writes "ready" on standard error; after the last body it writes
// one JSON line there: posts, failed, connections, cpu_seconds (user + system since "ready").

#include <curl/curl.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json_post.hpp"

namespace {

using velto::bench::cpuSeconds;
using velto::bench::readBodies;

struct ContextDeleter {
  void operator()(redisContext* context) const { redisFree(context); }
};
struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Context = std::unique_ptr<redisContext, ContextDeleter>;
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Keeps "200 OK" of "HTTP/1.1 200 OK\r\n"; other header lines are passed over.
std::size_t keepStatusLine(char* data, std::size_t size, std::size_t count, void* context) {
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const std::size_t blank = line.find(' ');
    std::string_view status = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n'))
      status.remove_suffix(1);
    static_cast<std::string*>(context)->assign(status);
  }
  return size * count;
}

bool writeLine(std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
    if (written <= 0) return false;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

enum class Take { kMove, kPop };

template <std::size_t N>
void append(redisContext* redis, const std::array<std::string_view, N>& args) {
  std::array<const char*, N> argv{};
  std::array<std::size_t, N> lengths{};
  for (std::size_t i = 0; i < N; ++i) {
    argv[i] = args[i].data();
    lengths[i] = args[i].size();
  }
  redisAppendCommandArgv(redis, static_cast<int>(N), argv.data(), lengths.data());
}

// Reads the reply of the command appended first and checks its type; false (with a message)
// when it failed.
bool replied(redisContext* redis, const char* command, int type) {
  void* received = nullptr;
  const int status = redisGetReply(redis, &received);
  const Reply reply(static_cast<redisReply*>(received));
  if (status != REDIS_OK || !reply || reply->type != type) {
    std::fprintf(stderr, "minimal_forwarder: %s failed: %s\n", command,
                 redis->err != 0 ? redis->errstr : "unexpected reply");
    return false;
  }
  return true;
}

[[gnu::noinline]] int forwardAll(const char* url, const std::vector<std::string>& bodies,
                                 redisContext* redis, const std::string& list, Take take) {
  const velto::bench::JsonPoster poster = velto::bench::makeJsonPoster(url);
  if (!poster.easy) {
    std::fprintf(stderr, "minimal_forwarder: cannot make a libcurl handle\n");
    return 1;
  }
  std::string statusText;
  std::array<char, CURL_ERROR_SIZE> detail{};
  CURL* handle = poster.easy.get();
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, keepStatusLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &statusText);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail.data());

  const std::string inFlight = list + ":inflight";
  long connections = 0;
  std::size_t failed = 0;
  std::fprintf(stderr, "ready\n");
  std::fflush(stderr);
  const double cpuStart = cpuSeconds();
  for (std::size_t n = 0; n < bodies.size(); ++n) {
    bool taken = false;
    if (take == Take::kPop) {
      append(redis, std::array<std::string_view, 3>{"BLPOP", list, "0"});
      taken = replied(redis, "BLPOP", REDIS_REPLY_ARRAY);
    } else {
      if (n > 0) append(redis, std::array<std::string_view, 2>{"RPOP", inFlight});
      append(redis,
             std::array<std::string_view, 6>{"BLMOVE", list, inFlight, "LEFT", "RIGHT", "0"});
      taken = (n == 0 || replied(redis, "RPOP", REDIS_REPLY_STRING)) &&
              replied(redis, "BLMOVE", REDIS_REPLY_STRING);
    }
    if (!taken) return 1;
    const std::string& body = bodies[n];
    statusText.clear();
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const CURLcode code = curl_easy_perform(handle);
    long opened = 0;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &opened);
    connections += opened;
    if (code != CURLE_OK || statusText != "200 OK") {
      if (failed == 0) {
        std::fprintf(stderr, "minimal_forwarder: first failed post: %s, status %s\n",
                     detail[0] != '\0' ? detail.data() : curl_easy_strerror(code),
                     statusText.c_str());
      }
      ++failed;
    }
    std::array<char, 64> line{};
    char* end = std::to_chars(line.data(), line.data() + 24, n + 1).ptr;
    *end++ = ',';
    *end++ = ' ';
    const std::size_t room = static_cast<std::size_t>(line.data() + line.size() - end) - 1;
    const std::size_t shown = statusText.size() < room ? statusText.size() : room;
    end = std::copy_n(statusText.data(), shown, end);
    *end++ = '\n';
    if (!writeLine(std::string_view(line.data(), static_cast<std::size_t>(end - line.data())))) {
      std::fprintf(stderr, "minimal_forwarder: cannot write to standard output\n");
      return 1;
    }
  }
  if (take == Take::kMove) {
    append(redis, std::array<std::string_view, 2>{"RPOP", inFlight});
    if (!replied(redis, "RPOP", REDIS_REPLY_STRING)) return 1;
  }
  const double cpu = cpuSeconds() - cpuStart;
  std::fprintf(stderr,
               "{\"posts\": %zu, \"failed\": %zu, \"connections\": %ld, \"cpu_seconds\": %.6f}\n",
               bodies.size(), failed, connections, cpu);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 6 ? argv[5] : "move";
  if ((argc != 5 && argc != 6) || (mode != "move" && mode != "pop")) {
    std::fprintf(stderr, "usage: minimal_forwarder URL BODIES REDIS_PORT LIST [move|pop]\n");
    return 2;
  }
  const std::vector<std::string> bodies = readBodies(argv[2]);
  if (bodies.empty()) {
    std::fprintf(stderr, "minimal_forwarder: no bodies in %s\n", argv[2]);
    return 1;
  }
  Context redis(redisConnect("127.0.0.1", std::stoi(argv[3])));
  if (!redis || redis->err != 0) {
    std::fprintf(stderr, "minimal_forwarder: cannot connect to Redis: %s\n",
                 redis ? redis->errstr : "no memory");
    return 1;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "minimal_forwarder: curl_global_init failed\n");
    return 1;
  }
  const int status =
      forwardAll(argv[1], bodies, redis.get(), argv[4], mode == "pop" ? Take::kPop : Take::kMove);
  curl_global_cleanup();
  return status;
}
