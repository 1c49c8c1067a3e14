/*
 * Runs fetchManifest and fetchRootDocument against real sockets on loopback and judges them by
 * outcome, elapsed time and, for the root document, the number of requests made. The peers are a
 * listener nobody accepts on, a server that drips its body and one that plays back scripted
 * answers. Both servers work on a thread of their own, which serves one connection at a time until
 * the destructor stops and joins it. Time limits are checked as windows around the expected end,
 * with slack for a loaded machine.
 */
#include "manifest/manifest_fetch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "device/console.hpp"
#include "loopback_listener.hpp"
#include "util/unique_fd.hpp"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;

// Answers every connection with a head announcing 100 bytes, then drips one byte every 100 ms.
class DrippingServer {
 public:
  DrippingServer()
      : thread_([this] {
          while (!stop_) {
            UniqueFd client(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) return;
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
            // MSG_NOSIGNAL matters because the client hangs up at its time limit; a plain send to
            // the closed connection could raise SIGPIPE and end the whole test process.
            if (::send(client.get(), head.data(), head.size(), MSG_NOSIGNAL) < 0) continue;
            // The full body would take 100 × 100 ms = 10 s, far beyond the 300 ms an attempt gets,
            // so only a few bytes arrive. Checking stop_ here lets the destructor finish within
            // about one step.
            for (int i = 0; i < 100 && !stop_; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              if (::send(client.get(), "x", 1, MSG_NOSIGNAL) < 0) break;
            }
          }
        }) {}
  ~DrippingServer() {
    stop_ = true;
    ::shutdown(listener_.fd.get(), SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
  }
  std::string url() const { return listener_.url(); }

 private:
  Listener listener_;
  std::atomic<bool> stop_{false};
  // Declared last so that the listener and the flag exist before the thread starts using them.
  std::thread thread_;
};

// Answers the connections in turn with the given raw answers (the last one repeats), reading
// each request's head first and closing the connection after the answer.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> answers)
      : answers_(std::move(answers)), thread_([this] {
          while (!stop_) {
            UniqueFd client(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) return;
            std::string head;
            char byte = 0;
            // The head is read to its blank line before answering, since closing a socket with
            // unread input can reset the connection and lose the answer.
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 &&
                   ::recv(client.get(), &byte, 1, 0) == 1) {
              head.push_back(byte);
            }
            // Counted before the answer is sent, so a client that has its answer finds it included
            // in requests(). With two answers the third connection has number 2, and min(2, 1)
            // picks the last one again. The list must not be empty, or size() - 1 wraps.
            const auto number = static_cast<std::size_t>(requests_++);
            const std::string& answer = answers_[std::min(number, answers_.size() - 1)];
            (void)::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
          }
        }) {}
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return listener_.url(); }
  int requests() const { return requests_; }

 private:
  Listener listener_;
  std::vector<std::string> answers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Each header in fields must bring its own CRLF, because the format adds only the blank line after
// them. "Connection: close" matches the server, which gives one answer per connection.
std::string answer(int status, const std::string& fields, const std::string& body) {
  return fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\nContent-Length: {}\r\n{}\r\n{}", status,
                     body.size(), fields, body);
}

constexpr FetchLines kLines{"request failed: {}\n", "status {}\n"};

// The deadline counts from this call, so call it right before the fetch. 300 ms per attempt leaves
// room for several attempts within 1500 ms.
FetchBounds shortBounds() {
  return FetchBounds{TransferLimits{std::chrono::seconds(1), std::chrono::seconds(5),
                                    std::chrono::milliseconds(300)},
                     Clock::now() + std::chrono::milliseconds(1500)};
}

// Each attempt is cut by its whole-request limit and the deadline ends the fetch: a server
// that says nothing gets attempts until the deadline and nothing is returned; a server that
// drips its body gets one, whose body is then reported unreadable.
TEST(ManifestFetch, AttemptLimitAndDeadline) {
  const std::int32_t savedThreshold = logThreshold();
  setLogThreshold(0);
  Listener silent;
  auto start = Clock::now();
  EXPECT_EQ(fetchManifest(silent.url(), kLines, shortBounds()).outcome,
            FetchedManifest::Outcome::kNoAnswer);
  auto elapsed = Clock::now() - start;
  // A fetch that gave up after its first attempt would end near 300 ms and fail here.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));

  DrippingServer dripping;
  start = Clock::now();
  const FetchedManifest dripped = fetchManifest(dripping.url(), kLines, shortBounds());
  elapsed = Clock::now() - start;
  ASSERT_EQ(dripped.outcome, FetchedManifest::Outcome::kBodyCut);
  // Leaves out the first letter to match both "Timed out" and "timed out".
  EXPECT_NE(dripped.error.message.find("imed out"), std::string::npos) << dripped.error.message;
  // Well below the 1500 ms deadline, which shows that the cut body was not fetched again.
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
  setLogThreshold(savedThreshold);
}

// A root document's fetch ends at the first 404 (no such root) and at the first answer past its
// bound, and waits what a busy server's Retry-After asks, but never past the deadline.
TEST(ManifestFetch, RootDocumentFetch) {
  const std::int32_t savedThreshold = logThreshold();
  setLogThreshold(0);
  const std::string notFound = answer(404, "", "none");
  const std::string busy = answer(503, "Retry-After: 2\r\n", "");
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::chrono::milliseconds deadline;
    FetchedManifest::Outcome outcome;
    int requests;
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
  };
  using std::chrono::milliseconds;
  // The 65-byte body is one past the bound of 64 given below. Retry-After: 2 must show as at least
  // 1900 ms, and the 20 s deadline is too far off to end those cases. With 3600 the single request
  // and the 1400 ms minimum show that the wait lasts until the deadline.
  const Case cases[] = {
      {"404 at once",
       {notFound},
       milliseconds(20000),
       FetchedManifest::Outcome::kNotFound,
       1,
       milliseconds(0),
       milliseconds(900)},
      {"oversized at once",
       {answer(200, "", std::string(65, 'x'))},
       milliseconds(20000),
       FetchedManifest::Outcome::kBodyCut,
       1,
       milliseconds(0),
       milliseconds(900)},
      {"Retry-After honoured",
       {busy, notFound},
       milliseconds(20000),
       FetchedManifest::Outcome::kNotFound,
       2,
       milliseconds(1900),
       milliseconds(3500)},
      {"Retry-After cut by the deadline",
       {answer(503, "Retry-After: 3600\r\n", "")},
       milliseconds(1500),
       FetchedManifest::Outcome::kNoAnswer,
       1,
       milliseconds(1400),
       milliseconds(2500)},
      {"a body",
       {busy, answer(200, "", "{}")},
       milliseconds(20000),
       FetchedManifest::Outcome::kBody,
       2,
       milliseconds(1900),
       milliseconds(3500)},
  };
  for (const Case& c : cases) {
    // A new server for each case starts the answers and the request count from zero.
    ScriptedServer server(c.answers);
    FetchBounds bounds = shortBounds();
    bounds.deadline = Clock::now() + c.deadline;
    const auto start = Clock::now();
    Result<HttpGetClient> client = HttpGetClient::create(bounds.perAttempt, 1024);
    const FetchedManifest fetched =
        fetchRootDocument(client, server.url() + "/root/2.json", kLines, bounds, 64);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(fetched.outcome, c.outcome) << c.name;
    EXPECT_EQ(server.requests(), c.requests) << c.name;
    EXPECT_GE(elapsed, c.least) << c.name;
    EXPECT_LT(elapsed, c.most) << c.name;
  }
  setLogThreshold(savedThreshold);
}

}  // namespace
}  // namespace velto
