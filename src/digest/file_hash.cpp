#include "digest/file_hash.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/file_text.hpp"
#include "util/retry_after_signal.hpp"

namespace velto {
namespace {

constexpr std::size_t kPieceSize = 64 * 1024;
constexpr std::string_view kOpenFailure = "파일을 열 수 없습니다: ";
constexpr std::string_view kHashFailure = "해시를 계산하는 중 오류 발생: ";

Error hashError(std::string_view reason) {
  return Error{std::string(kHashFailure) + std::string(reason)};
}

// Feeds the file's bytes into digest up to length, or to its end without one.
Status hashFile(const std::string& path, std::optional<std::uint64_t> length,
                Sha256Stream& digest) {
  Result<UniqueFd> file = openForReading(path);
  if (!file) return Error{std::string(kOpenFailure) + file.error().message};
  std::uint64_t left = length.value_or(std::numeric_limits<std::uint64_t>::max());
  std::vector<char> piece(kPieceSize);
  while (left > 0) {
    // Keeps bytes past length out of the digest: with full reads, 100000 bytes are taken as 65536
    // and then 34464.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceSize));
    const ssize_t got =
        retryAfterSignal([&] { return ::read(file.value().get(), piece.data(), wanted); });
    if (got < 0) return hashError(systemError("read", path, errno).message);
    if (got == 0) {
      if (!length) break;
      // With length 10 and a 4-byte file, left is 6, so the error says 4 of 10.
      return hashError(
          fmt::format("read {}: ends after {} of {} bytes", path, *length - left, *length));
    }
    VELTO_TRY(digest.update(std::string_view(piece.data(), static_cast<std::size_t>(got))));
    left -= static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

Result<std::string> generateFileHash(const std::string& path) {
  VELTO_TRY_ASSIGN(Sha256Stream digest, Sha256Stream::create());
  VELTO_TRY(hashFile(path, std::nullopt, digest));
  return digest.finishHex();
}

Status hashFilePart(const std::string& path, std::uint64_t length, Sha256Stream& digest) {
  return hashFile(path, length, digest);
}

}  // namespace velto
