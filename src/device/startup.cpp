#include "device/startup.hpp"

#include <string>

#include "device/console.hpp"
#include "device/settings_loader.hpp"
#include "util/clock.hpp"

namespace velto {

void printFatalLine(std::string_view message) {
  std::string line = fatalStamp(wallClockNow());
  line.append(" ").append(message);
  if (line.back() != '\n') line.push_back('\n');
  printErrorLine(line);
}

Result<DeviceSettings> startProgram(LoadFailureReport report) {
  prepareConsole();
  Result<DeviceSettings> settings = iniRead();
  if (!settings) {
    if (report == LoadFailureReport::kLogLine) {
      logPrintf(1, "ERR! {}\n", settings.error().message);
    } else {
      printFatalLine("!!!  Subscriber : Error INI file read: " + settings.error().message);
    }
  }
  return settings;
}

}  // namespace velto
