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
            if (::send(client.get(), head.data(), head.size(), MSG_NOSIGNAL) < 0) continue;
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
  std::thread thread_;
};

constexpr FetchLines kLines{"request failed: {}\n", "status {}\n"};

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
  EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));

  DrippingServer dripping;
  start = Clock::now();
  const FetchedManifest dripped = fetchManifest(dripping.url(), kLines, shortBounds());
  elapsed = Clock::now() - start;
  ASSERT_EQ(dripped.outcome, FetchedManifest::Outcome::kBodyCut);
  EXPECT_NE(dripped.error.message.find("imed out"), std::string::npos) << dripped.error.message;
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
  setLogThreshold(savedThreshold);
}

}  // namespace
}  // namespace velto
