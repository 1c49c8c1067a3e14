#pragma once

#include "service/service_notifier.hpp"

namespace velto {

// Keeps the device's daemon running: starts it through the shell, waits, and starts it
// again until six runs have failed in all. Tells the service manager it is ready once the
// loop runs, and that it is alive at least every 10 s while it waits for the daemon.
void runDaemonLoop(ServiceNotifier& service);

}  // namespace velto
