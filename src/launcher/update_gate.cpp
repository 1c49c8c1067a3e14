#include "launcher/update_gate.hpp"

#include "device/console.hpp"
#include "device/soc_find.hpp"
#include "manifest/manifest_fetch.hpp"
#include "manifest/manifest_signature.hpp"
#include "release/manifest.hpp"
#include "release/version_gate.hpp"
#include "util/duration.hpp"

namespace velto {
namespace {

constexpr FetchLines kFetchLines{"ERR! Error fetching URL: {}\n",
                                 "ERR! Error received status code {}\n"};
constexpr const char* kBannerRule =
    "////////////////////////////////////////////////////////////\n";

// The daemon must start within two minutes of the launcher whatever the update server does
// (refuses, stalls, drips, redirects in a loop). The start-up before the gate (settings,
// three connectivity probes of at most a second each) takes seconds, so the gate may take
// 90 seconds; servers that answer with errors quickly still get their 11 attempts.
constexpr auto kGateDeadline = std::chrono::seconds(90);

}  // namespace

bool updateCheck(const DeviceSettings& settings) {
  logPrintf(1, "INFO Currnt Firmware version : {}\n", settings.Fv);
  const SocInfo soc = socFind(settings);
  FetchBounds bounds;
  bounds.deadline = std::chrono::steady_clock::now() + kGateDeadline;
  const FetchedManifest fetched = fetchManifest(soc.BoardUrl, kFetchLines, bounds);
  if (fetched.outcome == FetchedManifest::Outcome::kNoAnswer) {
    if (std::chrono::steady_clock::now() >= *bounds.deadline) {
      logPrintf(1, "ERR! Update check gave up after {} : starting the daemon\n",
                formatDuration(kGateDeadline));
    }
    return false;
  }
  if (fetched.outcome == FetchedManifest::Outcome::kBodyCut) {
    logPrintf(1, "ERR! Error reading response body:{}\n", fetched.error.message);
    return false;
  }
  // A manifest the build's update key refuses announces nothing.
  if (!acceptManifest(manifestTrust(settings, soc, kFetchLines, bounds), soc.BoardUrl,
                      fetched.body)) {
    return false;
  }
  Result<Config> config = decodeConfig(fetched.body, ManifestRecord::kLauncher);
  if (!config) {
    printOut(fmt::format("Error parsing JSON: {}\n", config.error().message));
    return false;
  }
  const std::string& offered = config.value().Ver;
  if (compareSemVer(versionOrZero(offered), versionOrZero(settings.Fv)) > 0) {
    logPrintf(1, "{}", kBannerRule);
    logPrintf(1, "                 Update Infomation : {}\n", offered);
    logPrintf(1, "{}", kBannerRule);
    logPrintf(1, "INFO An upgrade is required. Terminating the process.\n");
    return true;
  }
  logPrintf(1, "INFO No upgrade required : Current Version {}\n", offered);
  return false;
}

}  // namespace velto
