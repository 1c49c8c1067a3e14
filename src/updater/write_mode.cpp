#include "updater/write_mode.hpp"

#include <chrono>
#include <thread>

#include "device/console.hpp"
#include "process/command.hpp"

namespace velto {
namespace {

// Gives whatever was writing a moment to settle before the filesystem changes mode.
constexpr auto kSettlePause = std::chrono::seconds(2);

Status remount(const char* option, const char* mountPoint) {
  CommandOutcome outcome = runCaptured({"sudo", "mount", "-o", option, mountPoint});
  if (!outcome.error) return {};
  logPrintf(1, "ERR! 'sudo mount -o {} {}' error : {}({})\n", option, mountPoint,
            outcome.error->message, outcome.output);
  return Error{fmt::format("{} ({})", outcome.error->message, outcome.output)};
}

Status remountBoth(const char* option) {
  std::this_thread::sleep_for(kSettlePause);
  if (Status root = remount(option, "/"); !root) return root;
  return remount(option, "/boot");
}

}  // namespace

Status readOnlyOff() { return remountBoth("remount,rw"); }

Status readOnlyOn(ReadOnlyBoard board) {
  if (board == ReadOnlyBoard::No) return {};
  return remountBoth("remount,ro");
}

}  // namespace velto
