#pragma once

#include "device/device_settings.hpp"

namespace velto {

// Whether the update server announces a firmware above the installed one. Every failure on
// the way (no manifest, bad body) is printed and answers false.
bool updateCheck(const DeviceSettings& settings);

}  // namespace velto
