#pragma once

namespace velto {

// Fixed locations on the device.
inline constexpr const char* kSettingsPath = "/fsapp/ctrl/velto.ini";
inline constexpr const char* kCpuInfoPath = "/proc/cpuinfo";

}  // namespace velto
