#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace velto {

// The trust state's files, in the directory the settings name (TRUSTDIR).
inline constexpr std::string_view kTrustRootFile =
    "root.json";                                               // newest accepted root, exact bytes
inline constexpr std::string_view kTrustFloorFile = "issued";  // newest accepted signing time
inline constexpr std::string_view kTrustLockFile = "lock";

// A held lock of the trust state; released when dropped.
class TrustLock {
 public:
  TrustLock(TrustLock&&) = default;
  TrustLock& operator=(TrustLock&&) = default;
  TrustLock(const TrustLock&) = delete;
  TrustLock& operator=(const TrustLock&) = delete;
  ~TrustLock() = default;

 private:
  friend class TrustState;
  explicit TrustLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// What veltoup and dako keep between runs about whom they trust: the newest root document they
// accepted and the newest signing time of a manifest they accepted. Each file is written whole
// (util/atomic_file) and flushed; a reader sees the old or the new content, never a part. The
// two programs share it: a change reads, compares and writes under lock() so that one run
// cannot put back what another has just replaced. No network wait happens under the lock.
class TrustState {
 public:
  explicit TrustState(std::string directory) : directory_(std::move(directory)) {}

  [[nodiscard]] const std::string& directory() const { return directory_; }

  // Takes the lock (flock of the lock file, made with the directory when missing), waiting at
  // most a few seconds for another run to let it go.
  [[nodiscard]] Result<TrustLock> lock() const;

  // The stored root's bytes, at most maxBytes of them; an error when there is none, it cannot
  // be read or it is longer.
  [[nodiscard]] Result<std::string> storedRoot(std::size_t maxBytes) const;
  // Replaces the stored root with bytes. The caller holds lock().
  [[nodiscard]] Status storeRoot(std::string_view bytes) const;

  // The stored signing time; nothing when there is none or it cannot be read.
  [[nodiscard]] std::optional<SystemTime> floor() const;
  // Replaces the stored signing time. The caller holds lock().
  [[nodiscard]] Status storeFloor(SystemTime issued) const;

 private:
  [[nodiscard]] std::string pathOf(std::string_view name) const;
  std::string directory_;
};

}  // namespace velto
