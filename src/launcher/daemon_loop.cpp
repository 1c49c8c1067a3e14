/*
 * Runs the daemon's shell command, waits for it to end and runs it again, printing each step. A
 * failed start and a failed wait both count towards the limit, and a good run does not reset the
 * count.
 */
#include "launcher/daemon_loop.hpp"

#include <chrono>
#include <thread>

#include "device/console.hpp"
#include "process/command.hpp"

namespace velto {
namespace {

constexpr int kFailuresAllowed = 6;
constexpr auto kRestartPause = std::chrono::seconds(1);
// The shell opens the log as the launcher's user before sudo raises the daemon's privileges.
const std::vector<std::string> kDaemonCommand{"/bin/sh", "-c",
                                              "sudo /fsapp/ctrl/miner > /var/log/mine.log"};

}  // namespace

void runDaemonLoop() {
  int failures = 0;
  while (failures < kFailuresAllowed) {
    Result<ChildProcess> child = spawnDetachedIo(kDaemonCommand);
    if (!child) {
      printOut(fmt::format("!!! VELTO DAEMON EXECUTE : {}\n", child.error().message));
    } else {
      printOut("### VELTO DAEMON EXECUTED\n");
    }
    // A failed start becomes an error Status too, so the code below handles both kinds of failure
    // alike.
    const Status ended =
        child ? child.value().wait() : child.error().context("process not started");
    if (!ended) {
      printOut(fmt::format("!!! VELTO DAEMON TERMINATED : {}\n", ended.error().message));
      ++failures;
    }
    printOut(">>> VELTO DAEMON RESTART\n");
    std::this_thread::sleep_for(kRestartPause);
  }
}

}  // namespace velto
