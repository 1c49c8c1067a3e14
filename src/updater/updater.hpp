#pragma once

namespace velto {

// One run of the updater; returns the exit status (always 0: the device retries at its next
// scheduled run).
int runUpdater();

}  // namespace velto
