#include "digest/file_hash.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/file_text.hpp"

namespace velto {
namespace {

constexpr std::size_t kPieceSize = 64 * 1024;
constexpr std::string_view kOpenFailure = "파일을 열 수 없습니다: ";
constexpr std::string_view kHashFailure = "해시를 계산하는 중 오류 발생: ";

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Sole owner of an OpenSSL digest context.
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

Error hashError(std::string_view reason) {
  return Error{std::string(kHashFailure) + std::string(reason)};
}

// The failed OpenSSL call with the reason OpenSSL queued for it.
Error digestError(std::string_view call) {
  std::array<char, 256> reason{};
  ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
  return hashError(fmt::format("{}: {}", call, reason.data()));
}

std::string lowerHex(const unsigned char* bytes, unsigned int count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * std::size_t{count});
  for (unsigned int i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace

Result<std::string> generateFileHash(const std::string& path) {
  Result<UniqueFd> file = openForReading(path);
  if (!file) return Error{std::string(kOpenFailure) + file.error().message};

  const DigestContext context(EVP_MD_CTX_new());
  if (!context) return digestError("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return digestError("EVP_DigestInit_ex");
  }
  std::vector<unsigned char> piece(kPieceSize);
  for (;;) {
    const ssize_t got = ::read(file.value().get(), piece.data(), piece.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return hashError(systemError("read", path, errno).message);
    }
    if (EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(got)) != 1) {
      return digestError("EVP_DigestUpdate");
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    return digestError("EVP_DigestFinal_ex");
  }
  return lowerHex(digest.data(), length);
}

}  // namespace velto
