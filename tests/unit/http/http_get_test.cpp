#include "http/http_get.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "loopback_listener.hpp"

namespace velto {
namespace {

constexpr TransferLimits kLimits{std::chrono::seconds(5), std::chrono::seconds(5),
                                 std::chrono::seconds(20)};
constexpr std::size_t kBound = 64;
constexpr std::size_t kFlood = 64 << 20;

// Answers one request with head and then up to bodyBytes bytes, sent as fast as the client
// takes them; finish() tells how many body bytes the kernel accepted before the client went.
class OneAnswer {
 public:
  OneAnswer(std::string head, std::size_t bodyBytes)
      : thread_([this, head = std::move(head), bodyBytes] { serve(head, bodyBytes); }) {}
  ~OneAnswer() { finish(); }
  OneAnswer(const OneAnswer&) = delete;
  OneAnswer& operator=(const OneAnswer&) = delete;

  [[nodiscard]] std::string url() const { return listener_.url(); }
  std::size_t finish() {
    if (thread_.joinable()) {
      ::shutdown(listener_.fd.get(), SHUT_RDWR);  // wakes an accept that never came
      thread_.join();
    }
    return sent_;
  }

 private:
  void serve(const std::string& head, std::size_t bodyBytes) {
    UniqueFd client(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    if (::send(client.get(), head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    const std::string piece(64 * 1024, ' ');
    while (sent_ < bodyBytes) {
      const std::size_t length = std::min(piece.size(), bodyBytes - sent_);
      const ssize_t put = ::send(client.get(), piece.data(), length, MSG_NOSIGNAL);
      if (put <= 0) return;  // the client closed the connection
      sent_ += static_cast<std::size_t>(put);
    }
  }

  Listener listener_;
  std::size_t sent_ = 0;
  std::thread thread_;
};

std::string head(int status, const std::string& lengthHeader) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + lengthHeader +
         "Connection: close\r\n\r\n";
}

std::string announced(std::size_t length) {
  return "Content-Length: " + std::to_string(length) + "\r\n";
}

// A 200 answer's body is bounded whether its length is announced or not: past the bound the
// transfer stops long before the flood is through, the body is dropped and the error names the
// bound. Bodies up to the bound, and the bodies of other answers (which are never kept), are
// not judged by it.
TEST(HttpGet, BodyOfAStatus200AnswerIsBounded) {
  const struct {
    const char* name;
    int status;
    std::string lengthHeader;
    std::size_t bodyBytes;
    bool tooLarge;
  } cases[] = {
      {"flood with its length announced", 200, announced(kFlood), kFlood, true},
      {"flood without a length, endless", 200, "", kFlood, true},
      {"one byte past the bound, no length", 200, "", kBound + 1, true},
      {"one byte past the bound, announced", 200, announced(kBound + 1), kBound + 1, true},
      {"exactly the bound, no length", 200, "", kBound, false},
      {"exactly the bound, announced", 200, announced(kBound), kBound, false},
      {"a 404 page longer than the bound", 404, announced(4096), 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneAnswer server(head(c.status, c.lengthHeader), c.bodyBytes);
    Result<HttpGetClient> client = HttpGetClient::create(kLimits, kBound);
    ASSERT_TRUE(client) << client.error().message;
    const GetResponse response = client.value().get(server.url());
    const std::size_t sent = server.finish();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.tooLarge, c.tooLarge);
    if (c.tooLarge) {
      ASSERT_FALSE(response.outcome.ok());
      EXPECT_EQ(response.outcome.error().message, "body larger than the 64 bytes allowed");
      EXPECT_TRUE(response.body.empty());
      if (c.bodyBytes == kFlood) {
        EXPECT_LT(sent, kFlood / 4) << "the client read on";
      }
    } else {
      EXPECT_TRUE(response.outcome.ok()) << response.outcome.error().message;
      EXPECT_EQ(response.body.size(), c.status == 200 ? c.bodyBytes : 0);
    }
  }
}

}  // namespace
}  // namespace velto
