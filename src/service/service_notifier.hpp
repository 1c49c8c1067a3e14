#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace velto {

// The service manager's notification socket (systemd's NOTIFY_SOCKET, one datagram per
// message): a program under systemd says through it that it is ready, that its loop still
// turns (the watchdog's ping) and what it is doing (the unit's status text). Outside systemd
// it sends nothing and every call succeeds.
class ServiceNotifier {
 public:
  // The socket that NOTIFY_SOCKET names; one that sends nothing when it is unset or empty.
  static Result<ServiceNotifier> fromEnvironment();
  // The socket at address: a path, or "@name" in the abstract namespace; empty sends nothing.
  static Result<ServiceNotifier> open(std::string_view address);

  // Whether messages go anywhere.
  [[nodiscard]] bool enabled() const { return static_cast<bool>(fd_); }

  // READY=1 with the status text.
  Status ready(std::string_view status);
  // The status text alone, no ping (for the steps before ready).
  Status status(std::string_view text);
  // The loop made progress: WATCHDOG=1 once kPingSpacing has passed since the last ping, and
  // at once with the status text when that differs from the last sent; nothing otherwise.
  Status alive(std::string_view status, std::chrono::steady_clock::time_point now);

  // Bounds the datagrams of a busy loop; far below any watchdog period.
  static constexpr std::chrono::seconds kPingSpacing{1};

 private:
  ServiceNotifier() = default;
  Status send(std::string_view message);
  // Appends "STATUS=<text>" with every line break made a blank, so that a text never carries
  // an assignment of its own.
  void appendStatus(std::string_view text);

  UniqueFd fd_;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  std::string message_;
  std::string lastStatus_;
  std::chrono::steady_clock::time_point lastPing_;
  bool pinged_ = false;
};

}  // namespace velto
