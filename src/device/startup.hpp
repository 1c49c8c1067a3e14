#pragma once

#include <string_view>

#include "device/device_settings.hpp"
#include "util/error.hpp"

namespace velto {

// How a program reports settings that cannot be loaded: the updater logs an error line and
// ends with status 0; the others write one fatal line to standard error and end with status 1.
enum class LoadFailureReport { kLogLine, kFatalLine };

// The start every program shares: readies the console, then loads the settings (iniRead:
// identity, probes, board set, report). A load failure is reported the program's way and
// returned.
Result<DeviceSettings> startProgram(LoadFailureReport report);

// Writes "YYYY/MM/DD hh:mm:ss <message>\n" to standard error in one write (printErrorLine):
// the one line a program leaves when it cannot start.
void printFatalLine(std::string_view message);

}  // namespace velto
