#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_settings.hpp"
#include "device/ini_file.hpp"
#include "util/error.hpp"

namespace velto {

// The log threshold that DEBUG asks for: its number, or 3 when it is not one.
std::int32_t logThresholdFor(std::string_view debug);

// The settings file's sections are read one at a time, in the load's order, each into the
// fields it fills, so that the load can log what one section says before a later one turns
// out missing. A missing section is the error "section '<name>' does not exist :
// cfg.GetSection('<name>')".

// [velto]: its seventeen keys.
Status readVeltoSection(const IniFile& ini, DeviceSettings& settings);

// What [network] says beyond its fields.
struct NetworkCorrections {
  std::int32_t tuneDepthNumber = 5;  // TUNEDEPTH as a number, 5 when it is not one
  std::vector<std::string> lines;    // one log message per value corrected, in order
};

// [network], by the SOC layout [velto] gave: plain keys for "0", per-board keys otherwise. An
// UPSRETRY of 0 (or no number) becomes 7, a TUNEDEPTH that is no number counts as 5; each
// correction is noted.
Result<NetworkCorrections> readNetworkSection(const IniFile& ini, DeviceSettings& settings);

// [env]: ROOT, BOOTSTATE, TURN, TMP and TRUSTDIR.
Status readEnvSection(const IniFile& ini, DeviceSettings& settings);

// [uuid]: BOOTINFO.
Status readUuidSection(const IniFile& ini, DeviceSettings& settings);

// What the device itself tells at start.
struct DeviceFacts {
  std::string HwSerial;
  std::string QueueID;
  std::string BootID;
  std::string Sid;
  bool connected = false;  // the connectivity probe succeeded
  std::string BoardCode;   // "01" Broadcom, "02" sun8i, empty for another or unknown SoC
};

// The load's identifier: local date "YYYYMMDD", serial number, "-", a random UUID.
std::string makeSid(std::string_view date, std::string_view hwSerial, std::string_view uuid);

// Puts the board's settings set in the fields in use: for "01" the ...01 values (UPS "1", MQTT
// sending off), for "02" the ...02 values (UPS "2"); any other code changes nothing.
void applyBoardSet(std::string_view boardCode, DeviceSettings& settings);

// The finished record: the file's settings with the facts joined, and the board set applied
// when the SOC layout is "1".
DeviceSettings assembleSettings(DeviceSettings fromFile, const DeviceFacts& facts);

}  // namespace velto
