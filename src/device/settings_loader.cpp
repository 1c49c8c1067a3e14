#include "device/settings_loader.hpp"

#include "device/console.hpp"
#include "device/device_paths.hpp"
#include "device/ini_file.hpp"
#include "device/probes.hpp"
#include "device/process_numbers.hpp"
#include "device/settings_assembly.hpp"
#include "device/settings_report.hpp"
#include "device/soc_find.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace velto {
namespace {

constexpr int kConnectivityProbes = 3;

bool probeConnectivity() {
  for (int probe = 0; probe < kConnectivityProbes; ++probe) {
    if (checkInternetConnection()) return true;
  }
  return false;
}

}  // namespace

Result<DeviceSettings> iniRead() {
  Result<IniFile> file = IniFile::load(kSettingsPath);
  if (!file) return file.error().wrap("ini.Load(...)");
  const IniFile& ini = file.value();

  DeviceFacts facts;
  Result<std::string> serial = getHardwareSerialNumber();
  if (!serial) return serial.error().wrap("getHardwareSerialNumber()");
  facts.HwSerial = std::move(serial).value();

  // Each section's lines are logged before the next section is looked up, so that a section
  // missing further down leaves them in place before its error.
  DeviceSettings settings;
  VELTO_TRY(readVeltoSection(ini, settings));
  // The threshold holds from here on, also for the lines of a load that fails later.
  setLogThreshold(logThresholdFor(settings.Debug));

  VELTO_TRY_ASSIGN(const NetworkCorrections network, readNetworkSection(ini, settings));
  setTuneDepthNumber(network.tuneDepthNumber);
  for (const std::string& line : network.lines) logPrintf(1, "{}", line);

  VELTO_TRY(readEnvSection(ini, settings));
  if (Result<std::string> queue = getQueue(settings.Bootstate); queue) {
    facts.QueueID = std::move(queue).value();
  } else {
    logPrintf(1, "ERR! ERROR GET QUEUEID : {}\n", queue.error().message);
    facts.QueueID = "0";
  }

  VELTO_TRY(readUuidSection(ini, settings));
  Result<std::string> bootId = getBootID(settings.Bootinfo);
  if (!bootId) return bootId.error().wrap("getBootID(...)");
  facts.BootID = std::move(bootId).value();

  Result<std::string> uuid = randomUuidV4();
  if (!uuid) return uuid.error().wrap("randomUuidV4()");
  facts.Sid = makeSid(dateStamp(wallClockNow()), facts.HwSerial, uuid.value());

  facts.connected = probeConnectivity();
  facts.BoardCode = socFind(settings).BoardCode;

  DeviceSettings assembled = assembleSettings(std::move(settings), facts);
  iniView(assembled);
  return assembled;
}

}  // namespace velto
