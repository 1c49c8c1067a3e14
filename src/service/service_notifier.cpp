#include "service/service_notifier.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "util/retry_after_signal.hpp"

namespace velto {

Result<ServiceNotifier> ServiceNotifier::fromEnvironment() {
  // Read once at start, before any thread runs.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* address = std::getenv("NOTIFY_SOCKET");
  return open(address == nullptr ? std::string_view() : std::string_view(address));
}

Result<ServiceNotifier> ServiceNotifier::open(std::string_view address) {
  ServiceNotifier notifier;
  if (address.empty()) return notifier;
  if (address.front() != '/' && address.front() != '@')
    return Error{
        fmt::format("notification socket {}: neither a path nor an abstract name", address)};
  if (address.size() >= sizeof notifier.address_.sun_path)
    return Error{fmt::format("notification socket {}: name too long", address)};
  notifier.address_.sun_family = AF_UNIX;
  std::memcpy(notifier.address_.sun_path, address.data(), address.size());
  // An abstract name starts with a zero byte and has no terminator.
  if (address.front() == '@') notifier.address_.sun_path[0] = '\0';
  notifier.addressLength_ =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("socket", "notification", errno);
  notifier.fd_.reset(fd);
  return notifier;
}

Status ServiceNotifier::send(std::string_view message) {
  // The address is looked up at each message: a service manager that started again binds its
  // socket anew.
  const ssize_t sent = retryAfterSignal([&] {
    return ::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address_), addressLength_);
  });
  if (sent < 0) {
    const std::string name = address_.sun_path[0] == '\0' ? "@" + std::string(address_.sun_path + 1)
                                                          : std::string(address_.sun_path);
    return systemError("sendto", name, errno);
  }
  return {};
}

void ServiceNotifier::appendStatus(std::string_view text) {
  message_.append("STATUS=");
  for (const char c : text) message_ += c == '\n' || c == '\r' ? ' ' : c;
}

Status ServiceNotifier::ready(std::string_view status) {
  if (!enabled()) return {};
  message_.assign("READY=1\n");
  appendStatus(status);
  lastStatus_.assign(status);
  return send(message_);
}

Status ServiceNotifier::status(std::string_view text) {
  if (!enabled()) return {};
  message_.clear();
  appendStatus(text);
  lastStatus_.assign(text);
  return send(message_);
}

Status ServiceNotifier::alive(std::string_view status, std::chrono::steady_clock::time_point now) {
  if (!enabled()) return {};
  const bool changed = status != lastStatus_;
  if (!changed && pinged_ && now - lastPing_ < kPingSpacing) return {};
  message_.assign("WATCHDOG=1");
  if (changed) {
    message_ += '\n';
    appendStatus(status);
    lastStatus_.assign(status);
  }
  pinged_ = true;
  lastPing_ = now;
  return send(message_);
}

}  // namespace velto
