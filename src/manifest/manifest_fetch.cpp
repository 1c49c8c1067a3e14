#include "manifest/manifest_fetch.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "device/console.hpp"
#include "http/http_get.hpp"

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

}  // namespace

FetchedManifest fetchManifest(const std::string& url, const FetchLines& lines,
                              const FetchBounds& bounds) {
  Result<HttpGetClient> client = HttpGetClient::create(bounds.perAttempt, kManifestMaxBytes);
  for (int attempt = 0; attempt < kManifestAttempts && !deadlinePassed(bounds); ++attempt) {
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
      if (!response.outcome) {
        logPrintf(1, fmt::runtime(lines.requestFailed), response.outcome.error().message);
      } else {
        logPrintf(1, fmt::runtime(lines.badStatus), response.status);
      }
    }
    if (bounds.deadline) {
      std::this_thread::sleep_until(std::min(Clock::now() + kRetryPause, *bounds.deadline));
    } else {
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  return {};
}

}  // namespace velto
