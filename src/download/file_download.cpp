#include "download/file_download.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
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

// Decides, after each try that broke for a reason that may pass, whether the download goes on
// and after what pause.
class RetryPlan {
 public:
  RetryPlan(const RetryPolicy& policy, Clock::time_point begun)
      : policy_(policy),
        begun_(begun),
        lastProgress_(begun),
        // Seeded apart on every device and run, so that a fleet that lost its link together
        // spreads its next tries over the whole span.
        pauses_(policy.firstPause, policy.longestPause, std::random_device{}(), Jitter::kFullSpan) {
  }

  // The pause before the next try after one that ended at now, or the error that ends the
  // download.
  Result<std::chrono::milliseconds> next(const FetchOutcome& broken, Clock::time_point now) {
    const Error& error = broken.status.error();
    if (broken.received > 0) {
      lastProgress_ = now;
      pauses_.reset();
    } else if (now - lastProgress_ >= policy_.withoutProgress) {
      return givenUp(error,
                     fmt::format("no new byte for {}", formatDuration(policy_.withoutProgress)));
    }
    std::chrono::milliseconds pause =
        broken.received >= policy_.quickRetryAfter ? std::chrono::milliseconds(0) : pauses_.next();
    if (broken.retryAfter) pause = std::max<std::chrono::milliseconds>(pause, *broken.retryAfter);
    if (policy_.wholeDownload && now + pause - begun_ > *policy_.wholeDownload) {
      return givenUp(error, fmt::format("the download would last longer than {}",
                                        formatDuration(*policy_.wholeDownload)));
    }
    return pause;
  }

 private:
  const RetryPolicy& policy_;
  Clock::time_point begun_;
  Clock::time_point lastProgress_;  // when the last try that brought bytes ended
  RetrySchedule pauses_;
};

}  // namespace

Result<DownloadedFile> downloadFile(const DownloadRequest& wanted, DownloadEvents& events) {
  VELTO_TRY_ASSIGN(TransferRequest request, TransferRequest::create());
  VELTO_TRY(setUp(request, wanted));
  events.started(wanted.url);

  TransferProgress progress;
  ContentDigest digest;
  const ResumableFetch fetch{wanted.destination, wanted.url, wanted.maxSize, progress, digest};
  std::optional<RetryPlan> plan;
  if (wanted.retry) plan.emplace(*wanted.retry, Clock::now());
  for (;;) {
    FetchOutcome outcome = runTry(request, fetch, events);
    if (outcome.status) break;
    const Error& error = outcome.status.error();
    if (outcome.kind == FailureKind::kLasting || !plan) return error;
    VELTO_TRY_ASSIGN(const std::chrono::milliseconds pause, plan->next(outcome, Clock::now()));
    events.interrupted(error, progress.complete.load(), pause);
    VELTO_TRY(events.waitOut(pause));
  }
  return DownloadedFile{digest.finish()};
}

}  // namespace velto
