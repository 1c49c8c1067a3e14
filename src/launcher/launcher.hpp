#pragma once

namespace velto {

// The launcher's whole run; returns the exit status.
int runLauncher();

}  // namespace velto
