#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/error.hpp"

namespace velto {

// How a finished command went.
struct CommandOutcome {
  std::optional<Error> error;  // why it failed to start or ended badly; none for exit status 0
  std::string output;          // standard output and standard error as captured together
};

// Runs argv[0] from the search path with the remaining arguments (no shell), standard input
// on the null device, and waits for it. Failures read "exit status 1", "signal: Killed" or
// "exec sudo: No such file or directory".
CommandOutcome runCaptured(const std::vector<std::string>& argv);

// The text of a wait(2) status that is not a clean exit; none for exit status 0.
std::optional<Error> waitStatusError(int status);

}  // namespace velto
