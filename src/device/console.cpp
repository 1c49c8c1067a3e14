#include "device/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/file_system.hpp"

namespace velto {
namespace {
std::int32_t gLogThreshold = 3;
}  // namespace

int writeStdout(std::string_view text) { return writeAll(STDOUT_FILENO, text); }

void printOut(std::string_view text) { writeStdout(text); }

void prepareConsole() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // open() takes the lowest free number, which is this one.
      const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) ::close(opened);
    }
  }
}

std::int32_t logThreshold() { return gLogThreshold; }

void setLogThreshold(std::int32_t threshold) { gLogThreshold = threshold; }

void logLine(int level, std::string_view message) {
  const std::string stamp = logStamp(wallClockNow());
  if (level > gLogThreshold) return;
  std::string line;
  line.reserve(stamp.size() + message.size() + 3);
  line.append("[").append(stamp).append("] ").append(message);
  if (const int error = writeStdout(line); error != 0) {
    // The operator's log has nowhere else to go; one notice, then carry on.
    writeStdout(fmt::format("출력 중 오류 발생: {}\n", errnoText(error)));
  }
}

}  // namespace velto
