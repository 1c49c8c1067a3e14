#include "launcher/launcher.hpp"

#include "device/console.hpp"
#include "device/settings_loader.hpp"
#include "device/startup_failure.hpp"
#include "launcher/daemon_loop.hpp"
#include "launcher/update_gate.hpp"

namespace velto {

int runLauncher() {
  prepareConsole();
  Result<DeviceSettings> settings = iniRead();
  if (!settings) {
    printSettingsLoadFailure(settings.error());
    return 1;
  }
  if (updateCheck(settings.value())) return 0;
  runDaemonLoop();
  return 0;
}

}  // namespace velto
