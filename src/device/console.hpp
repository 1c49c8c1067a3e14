#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velto {

// Where standard output goes, as far as the console's line format is concerned.
enum class ConsoleSink { kPlain, kJournal };

// kJournal when journalStream, the value of JOURNAL_STREAM ("<device>:<inode>" in decimal, set
// by systemd for a unit whose output is the journal), names the file that output describes;
// kPlain for a null, empty or malformed value and for any other file (a terminal, a pipe, a
// file, or a journal stream inherited by a process whose output was redirected).
ConsoleSink consoleSinkFor(const char* journalStream, const struct stat& output);

// The journal's priority prefix for a line whose message is text: "<3>" for "ERR! ", "<4>" for
// "WARN ", "<6>" for "INFO " and every other line. journald takes the prefix off, so the stored
// text is the line as it reads on a terminal.
std::string_view journalPriorityPrefix(std::string_view text);

// Puts a priority prefix at the start of each line of console output. Console text arrives in
// pieces (a digest line is written as a head and, after the post, a tail), so the framer keeps
// whether the next piece starts a line; a piece that continues a line gets no prefix.
class JournalLineFramer {
 public:
  // text with prefix inserted before each line that begins in it.
  std::string frame(std::string_view text, std::string_view prefix);

 private:
  bool atLineStart_ = true;
};

// Readies the console before anything else runs. A broken standard output must not end the
// program: writes then fail with EPIPE instead of raising SIGPIPE. A standard descriptor that
// was closed at start is opened on the null device, so that no file or socket the program opens
// later takes its number and receives console lines. Decides, once, whether standard output is
// the journal (then every line starts with the priority prefix of its level word), and whether
// standard error is.
void prepareConsole();

// Writes text straight to standard output, without time stamp or level filter.
void printOut(std::string_view text);

// Writes one line to standard error in one write, at the journal's error priority ("<3>" in
// front) when standard error is the journal: the fatal start-up line.
void printErrorLine(std::string_view line);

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
