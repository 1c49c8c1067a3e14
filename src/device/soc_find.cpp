/*
 * Takes the board from the first "Hardware" line that has a colon. LineReader hands socFindIn one
 * line at a time from a descriptor that socFindIn owns, so nothing more is read once a line is
 * used. The name found there then picks the settings URL and the code by substring. A failed open
 * or read is logged and returned in Err, while a missing or unknown name gives an empty SocInfo
 * without an error.
 */
#include "device/soc_find.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "device/console.hpp"
#include "device/device_paths.hpp"
#include "util/retry_after_signal.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace velto {
namespace {

// The longest line, line end included, that the reader accepts.
constexpr std::size_t kMaxLineLength = 64 * 1024;

// Reads lines from a file descriptor; a "\r" before "\n" is dropped, the last line needs no end.
class LineReader {
 public:
  LineReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // The next line, nullopt at the end of the file; an error for a failed read or an
  // over-long line.
  Result<std::optional<std::string>> next() {
    // Searches the buffer before reading, since one chunk can hold several lines; bytes after a
    // line end stay in buffer_ for later calls.
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        // The line end counts: a newline at index 65535 makes 65536 bytes and passes, one at index
        // 65536 fails.
        if (end + 1 > kMaxLineLength) return Error{"line too long"};
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return std::optional<std::string>(dropCarriageReturn(std::move(line)));
      }
      // Bounds the buffer when no line end ever comes.
      if (buffer_.size() > kMaxLineLength) return Error{"line too long"};
      if (atEnd_) {
        // Text that ended in a newline leaves nothing here, so no extra empty line is given.
        if (buffer_.empty()) return std::optional<std::string>();
        return std::optional<std::string>(dropCarriageReturn(std::exchange(buffer_, {})));
      }
      std::array<char, 4096> chunk{};
      const ssize_t got = retryAfterSignal([&] { return ::read(fd_, chunk.data(), chunk.size()); });
      if (got < 0) return systemError("read", path_, errno);
      if (got == 0) atEnd_ = true;
      buffer_.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }

 private:
  static std::string dropCarriageReturn(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  int fd_;
  std::string path_;
  std::string buffer_;
  bool atEnd_ = false;
};

}  // namespace

SocInfo socFindIn(const std::string& cpuinfoPath, const DeviceSettings& settings) {
  UniqueFd fd(::open(cpuinfoPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Built before logging, because the log call may change errno.
    Error error = systemError("open", cpuinfoPath, errno);
    logPrintf(1, "ERR! /proc/cpuinfo open failed : {}\n", error.message);
    return SocInfo{{}, {}, std::move(error)};
  }
  LineReader reader(fd.get(), cpuinfoPath);
  std::string socName;
  for (;;) {
    Result<std::optional<std::string>> line = reader.next();
    if (!line) {
      logPrintf(1, "ERR! /proc/cpuinfo reading failed : {}\n", line.error().message);
      return SocInfo{{}, {}, line.error()};
    }
    if (!line.value()) break;
    const std::string& text = *line.value();
    if (!text.starts_with("Hardware")) continue;
    const std::size_t firstColon = text.find(':');
    if (firstColon == std::string::npos) continue;
    // The value ends at a second colon: "Hardware : A : B" gives "A".
    const std::size_t secondColon = text.find(':', firstColon + 1);
    socName = std::string(trimSpace(std::string_view(text).substr(
        firstColon + 1,
        secondColon == std::string::npos ? std::string::npos : secondColon - firstColon - 1)));
    // The search ends here even when the value is empty.
    break;
  }
  if (!socName.empty()) {
    logPrintf(1, "INFO /proc/cpuinfo soc : {}\n", socName);
  } else {
    logPrintf(1, "ERR! /proc/cpuinfo soc not found\n");
  }
  // The match is case-sensitive, and a name holding both substrings gets "01".
  if (socName.find("BCM") != std::string::npos) return SocInfo{settings.Url01, "01", {}};
  if (socName.find("sun8i") != std::string::npos) return SocInfo{settings.Url02, "02", {}};
  return SocInfo{};
}

SocInfo socFind(const DeviceSettings& settings) { return socFindIn(kCpuInfoPath, settings); }

}  // namespace velto
