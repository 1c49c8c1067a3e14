#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace velto {

// How a finished command went.
struct CommandOutcome {
  Status status;       // why it failed to start or ended badly; fine for exit status 0
  std::string output;  // standard output and standard error as captured together
};

// Runs argv[0] from the search path with the remaining arguments (no shell), standard input
// on the null device, and waits for it. Failures read "exit status 1", "signal: Killed" or
// "exec sudo: No such file or directory".
CommandOutcome runCaptured(const std::vector<std::string>& argv);

// A started child process; waited for at the latest when dropped.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Waits for the end; fine for exit status 0, else "exit status N" or "signal: <name>".
  Status wait();
  // Waits for the end up to limit: its outcome as wait() gives it, or nothing while the child
  // still runs.
  std::optional<Status> waitFor(std::chrono::milliseconds limit);

 private:
  pid_t pid_;
};

// Starts argv[0] (a path, or a name from the search path) with standard input, output and
// error all on the null device.
Result<ChildProcess> spawnDetachedIo(const std::vector<std::string>& argv);

// The outcome that a wait(2) status tells: fine for exit status 0.
Status waitStatusOutcome(int status);

}  // namespace velto
