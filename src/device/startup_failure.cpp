/*
 * Builds the whole stamped line in memory first, then hands it over in a single writeAll call.
 */
#include "device/startup_failure.hpp"

#include <unistd.h>

#include <string>

#include "device/clock.hpp"
#include "device/console.hpp"

namespace velto {

void printFatalLine(std::string_view message) {
  std::string line = fatalStamp(std::chrono::system_clock::now());
  line.append(" ").append(message);
  // A message that already ends in a newline gets no second.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void printSettingsLoadFailure(const Error& error) {
  printFatalLine("!!!  Subscriber : Error INI file read: " + error.message);
}

}  // namespace velto
