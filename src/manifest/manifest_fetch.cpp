#include "manifest/manifest_fetch.hpp"

#include <chrono>
#include <thread>

#include "device/console.hpp"
#include "http/http_get.hpp"

namespace velto {
namespace {

constexpr int kMaxAttempts = 11;
constexpr auto kRetryPause = std::chrono::seconds(1);

}  // namespace

ManifestFetch fetchManifest(const std::string& url, const FetchLines& lines) {
  Result<HttpGetClient> client = HttpGetClient::create();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (!client) {
      logPrintf(1, fmt::runtime(lines.requestFailed), client.error().message);
    } else {
      GetResponse response = client.value().get(url);
      if (response.error && response.status != 200) {
        logPrintf(1, fmt::runtime(lines.requestFailed), response.error->message);
      } else if (response.status != 200) {
        logPrintf(1, fmt::runtime(lines.badStatus), response.status);
      } else if (response.error) {
        return {ManifestFetch::Outcome::BodyUnreadable, {}, std::move(response.error)};
      } else {
        return {ManifestFetch::Outcome::Received, std::move(response.body), std::nullopt};
      }
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  return {};
}

}  // namespace velto
