/*
 * Turns OpenSSL's queued reason into an Error; the code must be peeked before the queue is
 * cleared, since clearing discards it.
 */
#include "openssl/openssl_error.hpp"

#include <openssl/err.h>

#include <array>
#include <string>

#include <fmt/format.h>

namespace velto {

Error openSslError(std::string_view step) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Error{std::string(step)};
  std::array<char, 256> reason{};
  ERR_error_string_n(code, reason.data(), reason.size());
  return Error{fmt::format("{}: {}", step, reason.data())};
}

}  // namespace velto
