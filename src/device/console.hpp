#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velto {

// Writes the text to standard output; returns 0 or the errno of the failed write.
int writeStdout(std::string_view text);

// Readies the console before anything else runs. A broken standard output must not end the
// program: writes then fail with EPIPE instead of raising SIGPIPE. A standard descriptor that
// was closed at start is opened on the null device, so that no file or socket the program opens
// later takes its number and receives console lines.
void prepareConsole();

// Writes text straight to standard output, without time stamp or level filter.
void printOut(std::string_view text);

// The process-wide log threshold: messages of a level above it are dropped. Starts at 3.
std::int32_t logThreshold();
void setLogThreshold(std::int32_t threshold);

// Prints "[YYYY-MM-DD hh:mm:ss] " + message when level <= threshold. Never fails; a failed
// write is reported by one notice line on standard output.
void logLine(int level, std::string_view message);

template <class... Args>
void logPrintf(int level, fmt::format_string<Args...> format, Args&&... args) {
  if (level > logThreshold()) return;
  logLine(level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velto
