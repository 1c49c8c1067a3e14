#include "launcher/daemon_loop.hpp"

#include <chrono>
#include <thread>

#include "device/console.hpp"
#include "process/command.hpp"
#include "util/clock.hpp"

namespace velto {
namespace {

constexpr int kFailuresAllowed = 6;
constexpr auto kRestartPause = std::chrono::seconds(1);
// The longest wait for the daemon's end in one go: the loop tells its watchdog at least this
// often that it still turns.
constexpr auto kLongestWait = std::chrono::milliseconds(10'000);
// Why a message to the service manager failed: a line for who looks closer.
constexpr int kDetailLevel = 4;
// The shell opens the log as the launcher's user before sudo raises the daemon's privileges.
const std::vector<std::string> kDaemonCommand{"/bin/sh", "-c",
                                              "sudo /fsapp/ctrl/miner > /var/log/mine.log"};

void noteFailure(const Status& sent) {
  if (!sent) logPrintf(kDetailLevel, "INFO SERVICE NOTIFY : {}\n", sent.error().message);
}

}  // namespace

void runDaemonLoop(ServiceNotifier& service) {
  int failures = 0;
  bool ready = false;
  const auto alive = [&](const std::string& status) {
    noteFailure(std::exchange(ready, true) ? service.alive(status, std::chrono::steady_clock::now())
                                           : service.ready(status));
  };
  while (failures < kFailuresAllowed) {
    Result<ChildProcess> child = spawnDetachedIo(kDaemonCommand);
    if (!child) {
      printOut(fmt::format("!!! VELTO DAEMON EXECUTE : {}\n", child.error().message));
    } else {
      printOut("### VELTO DAEMON EXECUTED\n");
    }
    const std::string since = timeOfDayStamp(wallClockNow());
    const std::string running =
        fmt::format("daemon running since {}, {} of {} failures", since.substr(0, since.find('.')),
                    failures, kFailuresAllowed);
    alive(running);
    Status ended = child ? Status{} : child.error().context("process not started");
    if (child) {
      for (;;) {
        std::optional<Status> end = child.value().waitFor(kLongestWait);
        if (end) {
          ended = std::move(*end);
          break;
        }
        alive(running);
      }
    }
    if (!ended) {
      printOut(fmt::format("!!! VELTO DAEMON TERMINATED : {}\n", ended.error().message));
      ++failures;
    }
    printOut(">>> VELTO DAEMON RESTART\n");
    alive(fmt::format("daemon ended ({}), starting it again",
                      ended ? "exit status 0" : ended.error().message));
    std::this_thread::sleep_for(kRestartPause);
  }
  noteFailure(service.status(
      fmt::format("daemon failed {} times: ending, not started again", kFailuresAllowed)));
}

}  // namespace velto
