#pragma once

#include "device/device_settings.hpp"

namespace velto {

// Prints the 43-line settings report through the console log.
void iniView(const DeviceSettings& s);

}  // namespace velto
