#include "device/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/file_system.hpp"

namespace velto {
namespace {
std::int32_t gLogThreshold = 3;
// Decided once by prepareConsole; every console write comes from the main flow.
ConsoleSink gSink = ConsoleSink::kPlain;
ConsoleSink gErrorSink = ConsoleSink::kPlain;
JournalLineFramer gFramer;

// Reads one decimal number from the front of text and drops it from text.
bool takeNumber(std::string_view& text, std::uintmax_t& number) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  if (error != std::errc() || stop == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(stop - text.data()));
  return true;
}

// Writes text, whose level word gives the priority of the lines that begin in it.
int writeConsole(std::string_view text, std::string_view message) {
  if (gSink == ConsoleSink::kPlain) return writeAll(STDOUT_FILENO, text);
  return writeAll(STDOUT_FILENO, gFramer.frame(text, journalPriorityPrefix(message)));
}
}  // namespace

ConsoleSink consoleSinkFor(const char* journalStream, const struct stat& output) {
  if (journalStream == nullptr) return ConsoleSink::kPlain;
  std::string_view text = journalStream;
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  if (!takeNumber(text, device) || text.empty() || text.front() != ':') return ConsoleSink::kPlain;
  text.remove_prefix(1);
  if (!takeNumber(text, inode) || !text.empty()) return ConsoleSink::kPlain;
  const bool same = device == static_cast<std::uintmax_t>(output.st_dev) &&
                    inode == static_cast<std::uintmax_t>(output.st_ino);
  return same ? ConsoleSink::kJournal : ConsoleSink::kPlain;
}

std::string_view journalPriorityPrefix(std::string_view text) {
  if (text.starts_with("ERR! ")) return "<3>";
  if (text.starts_with("WARN ")) return "<4>";
  return "<6>";
}

std::string JournalLineFramer::frame(std::string_view text, std::string_view prefix) {
  std::string framed;
  framed.reserve(text.size() + prefix.size());
  for (const char c : text) {
    if (atLineStart_) framed.append(prefix);
    framed.push_back(c);
    atLineStart_ = c == '\n';
  }
  return framed;
}

void printOut(std::string_view text) { (void)writeConsole(text, text); }

void prepareConsole() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // open() takes the lowest free number, which is this one.
      const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) ::close(opened);
    }
  }
  const char* journalStream = std::getenv("JOURNAL_STREAM");
  const auto sinkOf = [journalStream](int fd) {
    struct stat output {};
    return ::fstat(fd, &output) == 0 ? consoleSinkFor(journalStream, output) : ConsoleSink::kPlain;
  };
  gSink = sinkOf(STDOUT_FILENO);
  gErrorSink = sinkOf(STDERR_FILENO);
}

void printErrorLine(std::string_view line) {
  if (gErrorSink == ConsoleSink::kPlain) {
    (void)writeAll(STDERR_FILENO, line);
  } else {
    (void)writeAll(STDERR_FILENO, "<3>" + std::string(line));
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
  if (const int error = writeConsole(line, message); error != 0) {
    // The operator's log has nowhere else to go; one notice, then carry on.
    const std::string notice = fmt::format("출력 중 오류 발생: {}\n", errnoText(error));
    (void)writeConsole(notice, notice);
  }
}

}  // namespace velto
