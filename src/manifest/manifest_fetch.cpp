#include "manifest/manifest_fetch.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "device/console.hpp"
#include "http/http_get.hpp"
#include "http/retry_after.hpp"
#include "http/transient_failure.hpp"
#include "util/clock.hpp"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRetryPause = std::chrono::seconds(1);

// The whole-request limit of the next attempt: the attempt's own, cut to what is left before
// the deadline (at least 1 ms, since libcurl takes 0 for no limit at all).
std::optional<std::chrono::milliseconds> attemptLimit(const FetchBounds& bounds) {
  const std::optional<std::chrono::milliseconds> own = bounds.perAttempt.whole;
  if (!bounds.deadline) return own;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*bounds.deadline - Clock::now());
  return std::max(std::chrono::milliseconds(1), own ? std::min(*own, left) : left);
}

bool deadlinePassed(const FetchBounds& bounds) {
  return bounds.deadline && Clock::now() >= *bounds.deadline;
}

// What a fetch asks beyond the manifest's.
enum class FetchKind { kManifest, kRootDocument };

// The pause before the next attempt after response: one second, or what a retryable answer's
// Retry-After asks when the fetch honours it and it asks for longer.
std::chrono::seconds pauseAfter(FetchKind kind, const GetResponse& response) {
  if (kind != FetchKind::kRootDocument || !response.retryAfter ||
      !isRetryableStatus(response.status)) {
    return kRetryPause;
  }
  const std::optional<std::chrono::seconds> asked =
      retryAfterPause(*response.retryAfter, wallClockNow());
  return asked ? std::max(kRetryPause, *asked) : kRetryPause;
}

FetchedManifest fetchBounded(Result<HttpGetClient>& client, const std::string& url,
                             const FetchLines& lines, const FetchBounds& bounds, FetchKind kind) {
  for (int attempt = 0; attempt < kManifestAttempts && !deadlinePassed(bounds); ++attempt) {
    std::chrono::seconds pause = kRetryPause;
    if (!client) {
      logPrintf(1, fmt::runtime(lines.requestFailed), client.error().message);
    } else {
      GetResponse response = client.value().get(url, attemptLimit(bounds));
      if (response.status == 200 && !response.tooLarge) {
        if (!response.outcome) {
          return {FetchedManifest::Outcome::kBodyCut, {}, response.outcome.error()};
        }
        return {FetchedManifest::Outcome::kBody, std::move(response.body), {}};
      }
      if (kind == FetchKind::kRootDocument && response.tooLarge) {
        return {FetchedManifest::Outcome::kBodyCut, {}, response.outcome.error()};
      }
      if (kind == FetchKind::kRootDocument && response.status == 404 && response.outcome) {
        return {FetchedManifest::Outcome::kNotFound, {}, {}};
      }
      if (!response.outcome) {
        logPrintf(1, fmt::runtime(lines.requestFailed), response.outcome.error().message);
      } else {
        logPrintf(1, fmt::runtime(lines.badStatus), response.status);
      }
      pause = pauseAfter(kind, response);
    }
    if (bounds.deadline) {
      std::this_thread::sleep_until(std::min(Clock::now() + pause, *bounds.deadline));
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  return {};
}

}  // namespace

FetchedManifest fetchManifest(const std::string& url, const FetchLines& lines,
                              const FetchBounds& bounds) {
  Result<HttpGetClient> client = HttpGetClient::create(bounds.perAttempt, kManifestMaxBytes);
  return fetchBounded(client, url, lines, bounds, FetchKind::kManifest);
}

FetchedManifest fetchRootDocument(Result<HttpGetClient>& client, const std::string& url,
                                  const FetchLines& lines, const FetchBounds& bounds,
                                  std::size_t maxBytes) {
  if (client) client.value().setMaxBody(maxBytes);
  return fetchBounded(client, url, lines, bounds, FetchKind::kRootDocument);
}

}  // namespace velto
