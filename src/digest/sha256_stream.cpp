/*
 * Wraps one OpenSSL digest context, which the stream owns and reuses. Both create() and
 * finishHex() go through restart(), since a context takes bytes only after it is initialised and
 * none once it is finalised.
 */
#include "digest/sha256_stream.hpp"

#include <array>

#include <fmt/format.h>

#include "openssl/openssl_error.hpp"

namespace velto {
namespace {

constexpr std::string_view kHashFailure = "해시를 계산하는 중 오류 발생: ";

// The failed OpenSSL call with the reason OpenSSL queued for it, after the digest's prefix.
Error digestError(std::string_view call) {
  return Error{std::string(kHashFailure) + openSslError(call).message};
}

std::string lowerHex(const unsigned char* bytes, unsigned int count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * std::size_t{count});
  for (unsigned int i = 0; i < count; ++i) {
    // The high four bits come first, so the byte 0x4f becomes "4f".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace

Result<Sha256Stream> Sha256Stream::create() {
  Context context(EVP_MD_CTX_new());
  if (!context) return digestError("EVP_MD_CTX_new");
  Sha256Stream stream(std::move(context));
  // A new context has no algorithm yet; this selects SHA-256.
  VELTO_TRY(stream.restart());
  return stream;
}

Status Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    return digestError("EVP_DigestUpdate");
  }
  return {};
}

Status Sha256Stream::restart() {
  if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    return digestError("EVP_DigestInit_ex");
  }
  return {};
}

Result<std::string> Sha256Stream::finishHex() {
  // Sized for the largest digest OpenSSL has; length then tells how many bytes were filled, 32 for
  // SHA-256.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) {
    return digestError("EVP_DigestFinal_ex");
  }
  std::string text = lowerHex(digest.data(), length);
  // If this fails, the error is returned and the computed text is lost.
  VELTO_TRY(restart());
  return text;
}

}  // namespace velto
