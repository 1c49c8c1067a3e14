/*
 * Loads the settings, then either exits for an announced update or runs the daemon loop; only
 * failed settings give status 1.
 */
#include "launcher/launcher.hpp"

#include "device/startup.hpp"
#include "launcher/daemon_loop.hpp"
#include "launcher/update_gate.hpp"

namespace velto {

int runLauncher() {
  Result<DeviceSettings> settings = startProgram(LoadFailureReport::kFatalLine);
  if (!settings) return 1;
  if (updateCheck(settings.value())) return 0;
  runDaemonLoop();
  return 0;
}

}  // namespace velto
