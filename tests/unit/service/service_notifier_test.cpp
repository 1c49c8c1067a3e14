#include "service/service_notifier.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "scratch_dir.hpp"
#include "util/unique_fd.hpp"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A datagram socket bound where the service manager's would be, read without waiting.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& address)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::memcpy(name.sun_path, address.data(), address.size());
    if (address.front() == '@') name.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&name), length) == 0;
  }

  [[nodiscard]] bool bound() const { return bound_; }

  // The next datagram, or nothing when none waits.
  std::optional<std::string> next() {
    std::array<char, 4096> buffer{};
    const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(got));
  }

 private:
  UniqueFd fd_;
  bool bound_ = false;
};

TEST(ServiceNotifier, ReadyStatusAndPingsReachTheManagersSocket) {
  ScratchDir dir;
  const std::string path = dir.path() + "/notify";
  ManagerSocket manager(path);
  ASSERT_TRUE(manager.bound());
  Result<ServiceNotifier> notifier = ServiceNotifier::open(path);
  ASSERT_TRUE(notifier) << notifier.error().message;
  ServiceNotifier& n = notifier.value();
  ASSERT_TRUE(n.enabled());

  ASSERT_TRUE(n.status("connecting"));
  EXPECT_EQ(manager.next(), "STATUS=connecting");
  ASSERT_TRUE(n.ready("waiting for records"));
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=waiting for records");

  // Pings go at most once a spacing; a new status text goes at once, with a ping.
  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(n.alive("waiting for records", t0));
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  ASSERT_TRUE(n.alive("waiting for records", t0 + milliseconds(400)));
  EXPECT_EQ(manager.next(), std::nullopt);
  ASSERT_TRUE(n.alive("posting", t0 + milliseconds(600)));
  EXPECT_EQ(manager.next(), "WATCHDOG=1\nSTATUS=posting");
  ASSERT_TRUE(n.alive("posting", t0 + milliseconds(1500)));
  EXPECT_EQ(manager.next(), std::nullopt);
  ASSERT_TRUE(n.alive("posting", t0 + milliseconds(1600)));
  EXPECT_EQ(manager.next(), "WATCHDOG=1");

  // A line break in a text (an error message, say) cannot start an assignment of its own.
  ASSERT_TRUE(n.status("Redis: bad\nREADY=1"));
  EXPECT_EQ(manager.next(), "STATUS=Redis: bad READY=1");
}

TEST(ServiceNotifier, AnAbstractNameIsReached) {
  const std::string address = "@velto-notify-test-" + std::to_string(::getpid());
  ManagerSocket manager(address);
  ASSERT_TRUE(manager.bound());
  Result<ServiceNotifier> notifier = ServiceNotifier::open(address);
  ASSERT_TRUE(notifier) << notifier.error().message;
  ASSERT_TRUE(notifier.value().ready("up"));
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=up");
}

TEST(ServiceNotifier, WithoutAnAddressNothingIsSentAndNothingFails) {
  Result<ServiceNotifier> notifier = ServiceNotifier::open("");
  ASSERT_TRUE(notifier);
  EXPECT_FALSE(notifier.value().enabled());
  EXPECT_TRUE(notifier.value().ready("up"));
  EXPECT_TRUE(notifier.value().alive("up", Clock::now()));
}

TEST(ServiceNotifier, AddressesThatCannotWorkAreErrors) {
  EXPECT_FALSE(ServiceNotifier::open("relative/notify"));
  EXPECT_FALSE(ServiceNotifier::open("/" + std::string(200, 'n')));
  // No manager listens there: the send says where it went.
  ScratchDir dir;
  Result<ServiceNotifier> notifier = ServiceNotifier::open(dir.path() + "/nobody");
  ASSERT_TRUE(notifier);
  const Status sent = notifier.value().ready("up");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find(dir.path() + "/nobody"), std::string::npos)
      << sent.error().message;
}

}  // namespace
}  // namespace velto
