#pragma once

namespace velto {

// Fixed locations on the device.
inline constexpr const char* kSettingsPath = "/fsapp/ctrl/velto.ini";
inline constexpr const char* kCpuInfoPath = "/proc/cpuinfo";
// Where a signed build keeps its trust state when the settings name no other place.
inline constexpr const char* kTrustDirectory = "/fsapp/ctrl/trust";

}  // namespace velto
