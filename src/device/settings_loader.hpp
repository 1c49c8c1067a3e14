#pragma once

#include "device/device_settings.hpp"
#include "util/error.hpp"

namespace velto {

// Loads /fsapp/ctrl/velto.ini and the device identity, probes the network, applies the
// detected board's settings set, prints the settings report and returns the record. Sets
// the log threshold and the tune-depth number on the way. An error names the failed step,
// as in "<reason> : ini.Load(...)".
Result<DeviceSettings> iniRead();

}  // namespace velto
