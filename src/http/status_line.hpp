#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// The status of a response head's status line: "HTTP/1.1 404 Not Found\r\n" gives
// "404 Not Found" (empty when the line has no blank). Nothing for any other head line.
std::optional<std::string_view> statusOfStatusLine(std::string_view line);

// Whether code is a final status (200 to 599): an interim answer (100 Continue, 103 Early
// Hints) only announces the real one, and a transfer cut after it was never answered.
inline bool isFinalStatus(long code) { return code >= 200 && code <= 599; }

// The status text with the reason phrase of its code when the line gave none: HTTP/2 sends
// only the code ("503"), which gives "503 Service Unavailable", as HTTP/1.1 would have said it.
// A text with a phrase of its own, or a code without a known phrase, is kept as it is.
std::string withReasonPhrase(std::string_view status);

// The status of the latest answer as its status line gives it, e.g. "404 Not Found": each
// status line starts it afresh, so after redirects (or a 100 Continue) it names the last
// answer. Fed every head line of a transfer.
class StatusText {
 public:
  void take(std::string_view line) {
    if (const auto status = statusOfStatusLine(line)) text_ = *status;
  }
  // Forgets the text, before a transfer.
  void clear() { text_.clear(); }
  // The text; empty when no status line arrived.
  [[nodiscard]] const std::string& text() const { return text_; }
  // The text, or the bare code when no status line arrived.
  [[nodiscard]] std::string describe(long status) const {
    return text_.empty() ? std::to_string(status) : text_;
  }

 private:
  std::string text_;
};

}  // namespace velto
