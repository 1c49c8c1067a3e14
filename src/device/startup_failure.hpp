#pragma once

#include <string_view>

#include "device/error.hpp"

namespace velto {

// Writes "YYYY/MM/DD hh:mm:ss <message>\n" to standard error in one write: the one line a
// program leaves when it cannot start.
void printFatalLine(std::string_view message);

// The fatal line of the launcher and the forwarder when the settings cannot be loaded.
void printSettingsLoadFailure(const Error& error);

}  // namespace velto
