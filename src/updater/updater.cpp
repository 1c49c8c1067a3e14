#include "updater/updater.hpp"

#include "device/console.hpp"
#include "device/settings_loader.hpp"

namespace velto {

int runUpdater() {
  ignoreBrokenPipes();
  Result<DeviceSettings> settings = iniRead();
  if (!settings) {
    logPrintf(1, "ERR! {}\n", settings.error().message);
    return 0;
  }
  return 0;
}

}  // namespace velto
