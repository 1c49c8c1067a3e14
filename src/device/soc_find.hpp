#pragma once

#include <string>

#include "device/device_settings.hpp"
#include "util/error.hpp"

namespace velto {

// The board as told by the SoC name in /proc/cpuinfo.
struct SocInfo {
  std::string BoardUrl;   // Url01 on a Broadcom board, Url02 on a sun8i board, else empty
  std::string BoardCode;  // "01", "02" or empty
  Status Err;             // failed only when /proc/cpuinfo could not be opened or read
};

// Detects the board from /proc/cpuinfo and logs what it found.
SocInfo socFind(const DeviceSettings& settings);
// The same, reading the given file instead.
SocInfo socFindIn(const std::string& cpuinfoPath, const DeviceSettings& settings);

}  // namespace velto
