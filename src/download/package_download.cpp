#include "download/package_download.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "download/content_digest.hpp"
#include "download/resumable_transfer.hpp"
#include "download/transfer_progress.hpp"
#include "http/transfer_request.hpp"
#include "util/duration.hpp"
#include "util/retry_schedule.hpp"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kProgressPeriod{500};
const std::string kUserAgent = "velto-download/1";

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

// One try on a background thread, with progress reported on this one.
FetchOutcome runTry(TransferRequest& request, const ResumableFetch& fetch, DownloadEvents& events) {
  CompletionSignal completion;
  FetchOutcome outcome;
  // Declared after what it uses, so that an early way out joins it before those go.
  std::jthread transfer;
  try {
    transfer = std::jthread([&] {
      outcome = fetchResumable(request, fetch);
      completion.raise();
    });
  } catch (const std::system_error& error) {
    return FetchOutcome(Error{fmt::format("starting the transfer thread: {}", error.what())});
  }
  Clock::time_point tick = Clock::now() + kProgressPeriod;
  while (!completion.waitUntil(tick)) {
    events.progressed(fetch.progress.complete.load(), fetch.progress.percent());
    tick = nextTick(tick, Clock::now());
  }
  transfer.join();
  return outcome;
}

Status setUp(TransferRequest& request, const DownloadRequest& wanted) {
  VELTO_TRY(request.setUrl(wanted.url));
  VELTO_TRY(request.setUserAgent(kUserAgent));
  VELTO_TRY(request.setFileTimeWanted());
  VELTO_TRY(request.setLimits(wanted.limits));
  if (wanted.liveness) VELTO_TRY(request.setTcpLiveness(*wanted.liveness));
  return {};
}

// Why the download stops trying: the last try's error with the bound that ended it.
Error givenUp(const Error& last, std::string_view bound) {
  return Error{fmt::format("{} (given up: {})", last.message, bound)};
}

}  // namespace

Result<DownloadedFile> downloadFile(const DownloadRequest& wanted, DownloadEvents& events) {
  Result<TransferRequest> request = TransferRequest::create();
  if (!request) return request.error();
  VELTO_TRY(setUp(request.value(), wanted));
  events.started(wanted.url);

  const Clock::time_point begun = Clock::now();
  TransferProgress progress;
  ContentDigest digest;
  const ResumableFetch fetch{wanted.destination, wanted.url, wanted.maxSize, progress, digest};
  // Seeded apart on every device and run, so that a fleet that lost its link together spreads
  // its next tries over the whole span.
  RetrySchedule pauses(wanted.retry.firstPause, wanted.retry.longestPause, std::random_device{}(),
                       Jitter::kFullSpan);
  unsigned fruitless = 0;
  for (;;) {
    FetchOutcome outcome = runTry(request.value(), fetch, events);
    if (outcome.status) break;
    const Error& error = outcome.status.error();
    if (outcome.kind == FailureKind::kLasting || wanted.retry.triesWithoutProgress <= 1) {
      return error;
    }
    if (outcome.received > 0) {
      fruitless = 0;
      pauses.reset();
    } else if (++fruitless >= wanted.retry.triesWithoutProgress) {
      return givenUp(error, fmt::format("{} tries in a row without a new byte", fruitless));
    }
    std::chrono::milliseconds pause = outcome.received >= wanted.retry.quickRetryAfter
                                          ? std::chrono::milliseconds(0)
                                          : pauses.next();
    if (outcome.retryAfter) pause = std::max<std::chrono::milliseconds>(pause, *outcome.retryAfter);
    if (Clock::now() + pause - begun > wanted.retry.wholeDownload) {
      return givenUp(error, fmt::format("the download would last longer than {}",
                                        formatDuration(wanted.retry.wholeDownload)));
    }
    events.interrupted(error, progress.complete.load(), pause);
    VELTO_TRY(events.waitOut(pause));
  }
  return DownloadedFile{digest.finish()};
}

}  // namespace velto
