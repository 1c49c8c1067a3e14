#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "forwarder/journal.hpp"

namespace velto {

// Appends the start of a digest line to out: "[cal_yn]utc, 000042,   3, ..., 845".
void appendDigestHead(std::string& out, const zulJournal& record, std::size_t messageLength);

// Appends the end of a digest line: ", <answer>, hh:mm:ss.ffff, <elapsed>\n", the time of day
// being now.
void appendDigestEnd(std::string& out, std::string_view answer, std::chrono::nanoseconds elapsed);

// How a posted record's digest line reaches the console: whole once its round has ended, or,
// when records go one at a time, its head before the post, so that a post that hangs shows
// which record it holds, and its end once the round has ended.
class DigestLine {
 public:
  explicit DigestLine(bool headFirst) : headFirst_(headFirst) {}

  // What to print as a round's first post goes out: the head, or nothing.
  [[nodiscard]] std::string_view atRoundStart(std::string_view head) const {
    return headFirst_ ? head : std::string_view();
  }
  // Appends what a round's end prints: the head unless it went first, and the end.
  void appendRoundEnd(std::string& out, std::string_view head, std::string_view answer,
                      std::chrono::nanoseconds elapsed) const {
    if (!headFirst_) out.append(head);
    appendDigestEnd(out, answer, elapsed);
  }

 private:
  bool headFirst_;
};

}  // namespace velto
