#include "updater/updater.hpp"

#include "device/console.hpp"
#include "device/soc_find.hpp"
#include "device/startup.hpp"
#include "manifest/manifest_fetch.hpp"
#include "manifest/manifest_signature.hpp"
#include "release/manifest.hpp"
#include "release/version_gate.hpp"
#include "updater/install_run.hpp"
#include "updater/marker.hpp"
#include "updater/package_paths.hpp"
#include "updater/update_check.hpp"
#include "updater/write_mode.hpp"
#include "util/file_system.hpp"

namespace velto {
namespace {

constexpr FetchLines kFetchLines{"ERR! Error fetching URL : {}\n",
                                 "ERR! Error received status code {}\n"};

// The update check on the received manifest; returns it when an upgrade is due.
std::optional<Config> checkManifest(const DeviceSettings& settings,
                                    const FetchedManifest& fetched) {
  if (fetched.outcome == FetchedManifest::Outcome::kBodyCut) {
    logPrintf(1, "ERR! Error reading response body : {}\n", fetched.error.message);
    return std::nullopt;
  }
  printOut("\n" + fetched.body + "\n\n");

  Result<Config> config = decodeConfig(fetched.body);
  if (!config) {
    logPrintf(1, "Error parsing JSON: {}\n", config.error().message);
    return std::nullopt;
  }
  const std::string marker = markerPath(config.value().Installdir);
  if (downloadCheck(marker)) {
    logPrintf(1, "INFO Already update file download : {}\n", marker);
    // A run ended between the marker and the package's removal leaves the package behind.
    (void)removeFile(
        packagePaths(config.value(), withTrailingSlash(config.value().Workdir)).saveFile);
    return std::nullopt;
  }
  if (!checkAndUpdate(versionOrZero(settings.Fv), versionOrZero(config.value().Ver))) {
    return std::nullopt;
  }
  return std::move(config).value();
}

}  // namespace

int runUpdater() {
  Result<DeviceSettings> settings = startProgram(LoadFailureReport::kLogLine);
  if (!settings) return 0;
  logPrintf(1, "INFO Currnt Firmware version : {}\n", settings.value().Fv);
  logPrintf(1, "============================================================\n");
  const SocInfo soc = socFind(settings.value());
  logPrintf(1, "INFO {}\n", soc.BoardUrl);
  const ReadOnlyBoard board = soc.BoardCode == "01" ? ReadOnlyBoard::kYes : ReadOnlyBoard::kNo;

  const std::string manifestUrl = soc.BoardUrl + settings.value().Update;
  const FetchedManifest fetched = fetchManifest(manifestUrl, kFetchLines);
  if (fetched.outcome == FetchedManifest::Outcome::kNoAnswer) {
    logPrintf(1, "ERR! URL retry error over count : {}\n", kManifestAttempts);
    return 0;
  }
  // A manifest the build's update key refuses ends the run as a failed fetch does.
  std::optional<ManifestLimits> limits = ManifestLimits{};
  if (fetched.outcome == FetchedManifest::Outcome::kBody) {
    limits = acceptManifest(manifestTrust(settings.value(), soc, kFetchLines), manifestUrl,
                            fetched.body);
  }
  if (!limits) return 0;
  // Once the manifest has arrived, every way out switches the filesystem back to read-only.
  ReadOnlyRestore restore(board);
  std::optional<Config> update = checkManifest(settings.value(), fetched);
  if (update) installUpdate(*update, *limits, board, restore);
  return 0;
}

}  // namespace velto
