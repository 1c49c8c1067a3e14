#include "launcher/launcher.hpp"

#include "device/console.hpp"
#include "device/settings_loader.hpp"
#include "device/startup_failure.hpp"

namespace velto {

int runLauncher() {
  ignoreBrokenPipes();
  Result<DeviceSettings> settings = iniRead();
  if (!settings) {
    printSettingsLoadFailure(settings.error());
    return 1;
  }
  return 0;
}

}  // namespace velto
