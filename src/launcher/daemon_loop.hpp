#pragma once

namespace velto {

// Keeps the device's daemon running: starts it through the shell, waits, and starts it
// again until six runs have failed in all.
void runDaemonLoop();

}  // namespace velto
