#include "process/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "util/retry_after_signal.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace velto {
namespace {

// posix_spawn's file actions, released on every path.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// The list ends in a null pointer, as posix_spawnp needs, so two arguments give three pointers.
// They borrow argv's text: argv must stay alive and unchanged while they are used.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Starts argv[0] from the search path with the given descriptor set-up.
Result<pid_t> spawn(const std::vector<std::string>& argv, SpawnActions& actions) {
  std::vector<char*> pointers = argvPointers(argv);
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno. argv needs at least one
  // element, the program's name.
  if (const int error =
          ::posix_spawnp(&pid, pointers[0], actions.get(), nullptr, pointers.data(), environ);
      error != 0) {
    return systemError("exec", argv[0], error);
  }
  return pid;
}

int waitForChild(pid_t pid) {
  int status = 0;
  (void)retryAfterSignal([&] { return ::waitpid(pid, &status, 0); });
  return status;
}

}  // namespace

Status waitStatusOutcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error{fmt::format("exit status {}", WEXITSTATUS(status))};
  }
  // No other thread runs while a command is waited for.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (WIFSIGNALED(status)) return Error{fmt::format("signal: {}", strsignal(WTERMSIG(status)))};
  return Error{fmt::format("wait status {}", status)};
}

ChildProcess::~ChildProcess() {
  // A pid of -1 marks a child already waited for or moved away. Otherwise this blocks until the
  // child ends, so that no zombie stays behind.
  if (pid_ > 0) waitForChild(pid_);
}

Status ChildProcess::wait() {
  if (pid_ <= 0) return Error{"process not started"};
  // The pid is given up as it is used, because the system may reuse the number once the child is
  // reaped; a second wait() answers "process not started".
  return waitStatusOutcome(waitForChild(std::exchange(pid_, -1)));
}

std::optional<Status> ChildProcess::waitFor(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return Status{Error{"process not started"}};
  // A descriptor of the child becomes readable when it ends; without one (a kernel before
  // 5.3), the child is looked at every quarter second.
  const UniqueFd ends(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t ended = retryAfterSignal([&] { return ::waitpid(pid_, &status, WNOHANG); });
    if (ended == pid_ || ended < 0) {
      pid_ = -1;
      return ended < 0 ? Status{systemError("waitpid", "", errno)} : waitStatusOutcome(status);
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd watched{ends.get(), POLLIN, 0};
    const auto step = ends ? left : std::min(left, std::chrono::milliseconds(250));
    if (ends) {
      (void)retryAfterSignal([&] { return ::poll(&watched, 1, static_cast<int>(step.count())); });
    } else {
      std::this_thread::sleep_for(step);
    }
  }
}

Result<ChildProcess> spawnDetachedIo(const std::vector<std::string>& argv) {
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  VELTO_TRY_ASSIGN(const pid_t pid, spawn(argv, actions));
  return ChildProcess(pid);
}

CommandOutcome runCaptured(const std::vector<std::string>& argv) {
  std::array<int, 2> pipeEnds{};
  if (::pipe2(pipeEnds.data(), O_CLOEXEC) != 0) return {systemError("pipe", "", errno), {}};
  UniqueFd readEnd(pipeEnds[0]);
  UniqueFd writeEnd(pipeEnds[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 lose the close-on-exec flag, so they survive the exec while the
  // pipe's original descriptors close.
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
  Result<pid_t> pid = spawn(argv, actions);
  if (!pid) return {pid.error(), {}};
  writeEnd.reset();  // the child holds the only write end now, so reading ends with the child

  std::string output;
  std::array<char, 4096> chunk{};
  // Reading comes before waiting: a child with more output than the pipe holds would block in its
  // write and never exit.
  for (;;) {
    const ssize_t got =
        retryAfterSignal([&] { return ::read(readEnd.get(), chunk.data(), chunk.size()); });
    if (got <= 0) break;
    output.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return {waitStatusOutcome(waitForChild(pid.value())), std::move(output)};
}

}  // namespace velto
