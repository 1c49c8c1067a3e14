#include "download/package_download.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "download/content_digest.hpp"
#include "download/resumable_transfer.hpp"
#include "download/transfer_progress.hpp"
#include "http/transfer_request.hpp"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kProgressPeriod{500};

// Raised once by the transfer thread when it has ended, so the waiting thread wakes at once
// instead of at its next progress tick.
class CompletionSignal {
 public:
  void raise() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }

  // True once raised; false when the deadline came first.
  bool waitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// The tick after `tick` on the fixed schedule. Ticks already past are dropped rather than
// caught up, so a late reader never gets a burst of progress lines.
Clock::time_point nextTick(Clock::time_point tick, Clock::time_point now) {
  tick += kProgressPeriod;
  if (tick <= now) tick += ((now - tick) / kProgressPeriod + 1) * kProgressPeriod;
  return tick;
}

}  // namespace

Result<DownloadedFile> downloadFile(const std::string& destination, const std::string& url,
                                    const TransferLimits& limits, DownloadEvents& events,
                                    std::optional<std::uint64_t> maxSize) {
  Result<TransferRequest> request = TransferRequest::create();
  if (!request) return request.error();
  events.started(url);

  TransferProgress progress;
  // Only the transfer thread touches it until the join below.
  ContentDigest digest;
  CompletionSignal completion;
  Status outcome;
  // Declared after what it uses, so that an early way out joins it before those go.
  std::jthread transfer;
  try {
    transfer = std::jthread([&] {
      outcome =
          fetchResumable(request.value(), destination, url, limits, maxSize, progress, digest);
      completion.raise();
    });
  } catch (const std::system_error& error) {
    return Error{fmt::format("starting the transfer thread: {}", error.what())};
  }
  Clock::time_point tick = Clock::now() + kProgressPeriod;
  while (!completion.waitUntil(tick)) {
    events.progressed(progress.complete.load(), progress.percent());
    tick = nextTick(tick, Clock::now());
  }
  transfer.join();
  VELTO_TRY(outcome);
  return DownloadedFile{digest.finish()};
}

}  // namespace velto
