#include "manifest/manifest_fetch.hpp"

#include <chrono>
#include <thread>

#include "device/console.hpp"
#include "http/http_get.hpp"

namespace velto {
namespace {

constexpr auto kRetryPause = std::chrono::seconds(1);

}  // namespace

std::optional<Result<std::string>> fetchManifest(const std::string& url, const FetchLines& lines) {
  Result<HttpGetClient> client = HttpGetClient::create();
  for (int attempt = 0; attempt < kManifestAttempts; ++attempt) {
    if (!client) {
      logPrintf(1, fmt::runtime(lines.requestFailed), client.error().message);
    } else {
      GetResponse response = client.value().get(url);
      if (response.status == 200) {
        if (!response.outcome) return Result<std::string>(response.outcome.error());
        return Result<std::string>(std::move(response.body));
      }
      if (!response.outcome) {
        logPrintf(1, fmt::runtime(lines.requestFailed), response.outcome.error().message);
      } else {
        logPrintf(1, fmt::runtime(lines.badStatus), response.status);
      }
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  return std::nullopt;
}

}  // namespace velto
