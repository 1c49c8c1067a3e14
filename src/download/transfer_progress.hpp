#pragma once

#include <atomic>
#include <cstdint>

namespace velto {

// What a running transfer has achieved, written by the transfer's thread and read by the
// thread that reports it. 64-bit counters: a package may exceed 4 GiB even where size_t
// has 32 bits.
struct TransferProgress {
  // Bytes at the destination: those kept from an earlier partial file plus those received.
  std::atomic<std::uint64_t> complete{0};
  // The size the whole file will have; 0 while unknown.
  std::atomic<std::uint64_t> expected{0};

  // 100 * complete / expected, or 0 while the expected size is unknown.
  [[nodiscard]] double percent() const {
    const std::uint64_t total = expected.load();
    if (total == 0) return 0.0;
    return 100.0 * static_cast<double>(complete.load()) / static_cast<double>(total);
  }
};

}  // namespace velto
