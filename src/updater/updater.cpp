#include "updater/updater.hpp"

#include "device/console.hpp"
#include "device/settings_loader.hpp"
#include "device/soc_find.hpp"
#include "manifest/manifest.hpp"
#include "manifest/manifest_fetch.hpp"
#include "manifest/version_gate.hpp"
#include "updater/install_run.hpp"
#include "updater/marker.hpp"
#include "updater/update_check.hpp"
#include "updater/write_mode.hpp"

namespace velto {
namespace {

constexpr FetchLines kFetchLines{"ERR! Error fetching URL : {}\n", "ERR! Error received status code {}\n"};

// The update check; returns the manifest when an upgrade is due. Every other way out that
// follows a received manifest ends with the closing read-only switch.
std::optional<Config> checkForUpdate(const DeviceSettings& settings, ReadOnlyBoard board,
                                     const std::string& boardUrl) {
  const ManifestFetch fetch = fetchManifest(boardUrl + settings.Update, kFetchLines);
  if (fetch.outcome == ManifestFetch::Outcome::GaveUp) {
    logPrintf(1, "ERR! URL retry error over count : {}\n", 11);
    return std::nullopt;
  }
  if (fetch.outcome == ManifestFetch::Outcome::BodyUnreadable) {
    logPrintf(1, "ERR! Error reading response body : {}\n", fetch.error->message);
    (void)readOnlyOn(board);
    return std::nullopt;
  }
  printOut("\n" + fetch.body + "\n\n");

  Result<Config> config = decodeConfig(fetch.body);
  if (!config) {
    logPrintf(1, "Error parsing JSON: {}\n", config.error().message);
    (void)readOnlyOn(board);
    return std::nullopt;
  }
  const std::string marker = markerPath(config.value().Installdir);
  if (downloadCheck(marker)) {
    logPrintf(1, "INFO Already update file download : {}\n", marker);
    (void)readOnlyOn(board);
    return std::nullopt;
  }
  if (!checkAndUpdate(versionOrZero(settings.Fv), versionOrZero(config.value().Ver))) {
    (void)readOnlyOn(board);
    return std::nullopt;
  }
  return std::move(config).value();
}

}  // namespace

int runUpdater() {
  prepareConsole();
  Result<DeviceSettings> settings = iniRead();
  if (!settings) {
    logPrintf(1, "ERR! {}\n", settings.error().message);
    return 0;
  }
  logPrintf(1, "INFO Currnt Firmware version : {}\n", settings.value().Fv);
  logPrintf(1, "============================================================\n");
  const SocInfo soc = socFind(settings.value());
  logPrintf(1, "INFO {}\n", soc.BoardUrl);
  const ReadOnlyBoard board = soc.BoardCode == "01" ? ReadOnlyBoard::Yes : ReadOnlyBoard::No;

  std::optional<Config> update = checkForUpdate(settings.value(), board, soc.BoardUrl);
  if (update) installUpdate(*update, board);
  return 0;
}

}  // namespace velto
