#include "launcher/launcher.hpp"

#include "device/console.hpp"
#include "device/startup.hpp"
#include "launcher/daemon_loop.hpp"
#include "launcher/update_gate.hpp"
#include "service/service_notifier.hpp"

namespace velto {

int runLauncher() {
  Result<DeviceSettings> settings = startProgram(LoadFailureReport::kFatalLine);
  if (!settings) return 1;
  Result<ServiceNotifier> notifier = ServiceNotifier::fromEnvironment();
  if (!notifier) {
    logPrintf(1, "WARN SERVICE NOTIFY : {}\n", notifier.error().message);
    notifier = ServiceNotifier::open("");
  }
  ServiceNotifier& service = notifier.value();
  (void)service.status("checking the update server");
  if (updateCheck(settings.value())) {
    // Ready, and at once done: a service manager that never heard ready would take the end
    // for a failed start and start the launcher again, announcing the same update in a loop.
    (void)service.ready("an update is announced: ended without starting the daemon");
    return 0;
  }
  runDaemonLoop(service);
  return 0;
}

}  // namespace velto
