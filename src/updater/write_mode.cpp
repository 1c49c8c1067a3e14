#include "updater/write_mode.hpp"

#include <chrono>
#include <thread>

#include "device/console.hpp"
#include "process/command.hpp"

namespace velto {
namespace {

Status remount(const char* option, const char* mountPoint) {
  CommandOutcome outcome = runCaptured({"sudo", "mount", "-o", option, mountPoint});
  if (outcome.status) return {};
  const std::string& reason = outcome.status.error().message;
  logPrintf(1, "ERR! 'sudo mount -o {} {}' error : {}({})\n", option, mountPoint, reason,
            outcome.output);
  return Error{fmt::format("{} ({})", reason, outcome.output)};
}

Status remountBoth(const char* option) {
  std::this_thread::sleep_for(kRemountSettlePause);
  if (Status root = remount(option, "/"); !root) return root;
  return remount(option, "/boot");
}

}  // namespace

Status readOnlyOff() { return remountBoth("remount,rw"); }

Status readOnlyOn(ReadOnlyBoard board) {
  if (board == ReadOnlyBoard::kNo) return {};
  return remountBoth("remount,ro");
}

ReadOnlyRestore::~ReadOnlyRestore() {
  // A failure is logged by the remount itself; there is nothing more to do about it here.
  if (armed_) (void)readOnlyOn(board_);
}

}  // namespace velto
