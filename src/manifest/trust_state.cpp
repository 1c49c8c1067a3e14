#include "manifest/trust_state.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/file_system.hpp"
#include "util/file_text.hpp"
#include "util/retry_after_signal.hpp"
#include "util/rfc3339.hpp"
#include "util/text.hpp"

namespace velto {
namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;
// A change under the lock takes a few flushes; a run that holds it longer is stuck, and the
// state is left as it is rather than the caller held past its own bounds.
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockPoll = std::chrono::milliseconds(10);

}  // namespace

std::string TrustState::pathOf(std::string_view name) const {
  return fmt::format("{}/{}", directory_, name);
}

Result<TrustLock> TrustState::lock() const {
  VELTO_TRY(makeDirectories(directory_, kDirectoryMode));
  const std::string path = pathOf(kTrustLockFile);
  UniqueFd fd(retryAfterSignal(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode); }));
  if (!fd) return systemError("open", path, errno);
  const auto giveUp = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return systemError("flock", path, errno);
    if (std::chrono::steady_clock::now() >= giveUp) {
      return Error{
          fmt::format("flock {}: held by another run for more than {} s", path, kLockWait.count())};
    }
    std::this_thread::sleep_for(kLockPoll);
  }
  return TrustLock(std::move(fd));
}

Result<std::string> TrustState::storedRoot(std::size_t maxBytes) const {
  const std::string path = pathOf(kTrustRootFile);
  VELTO_TRY_ASSIGN(std::string bytes, readWholeFile(path));
  if (bytes.size() > maxBytes) {
    return Error{
        fmt::format("{} holds {} bytes, more than the {} allowed", path, bytes.size(), maxBytes)};
  }
  return bytes;
}

Status TrustState::storeRoot(std::string_view bytes) const {
  VELTO_TRY(makeDirectories(directory_, kDirectoryMode));
  return writeFileAtomically(pathOf(kTrustRootFile), bytes, kFileMode);
}

std::optional<SystemTime> TrustState::floor() const {
  Result<std::string> text = readWholeFile(pathOf(kTrustFloorFile));
  if (!text) return std::nullopt;
  Result<SystemTime> issued = parseRfc3339(trimSpace(text.value()));
  if (!issued) return std::nullopt;
  return issued.value();
}

Status TrustState::storeFloor(SystemTime issued) const {
  VELTO_TRY(makeDirectories(directory_, kDirectoryMode));
  return writeFileAtomically(pathOf(kTrustFloorFile), formatRfc3339(issued) + "\n", kFileMode);
}

}  // namespace velto
