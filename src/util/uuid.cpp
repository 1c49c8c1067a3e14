/*
 * Draws 16 random bytes from the kernel, stamps the version and variant bits over them and prints
 * them as hex digits grouped 8-4-4-4-12.
 */
#include "util/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "util/retry_after_signal.hpp"

namespace velto {

Result<std::string> randomUuidV4() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = retryAfterSignal(
        [&] { return ::getrandom(bytes.data() + filled, bytes.size() - filled, 0); });
    if (got < 0) return systemError("getrandom", "", errno);
    // getrandom may give fewer bytes than asked for, so the next round goes on behind those
    // already filled.
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    fmt::format_to(std::back_inserter(text), "{:02x}", bytes[i]);
  }
  return text;
}

}  // namespace velto
