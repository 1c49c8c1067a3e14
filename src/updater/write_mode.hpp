#pragma once

#include <chrono>

#include "util/error.hpp"

namespace velto {

// Whether the board keeps / and /boot read-only in normal operation (the Raspberry Pi class
// board); only then are they switched back to read-only.
enum class ReadOnlyBoard { kNo, kYes };

// The pause before each switch, which gives whatever was writing a moment to settle before the
// filesystem changes mode.
inline constexpr std::chrono::seconds kRemountSettlePause{2};

// Remounts / and then /boot read-write through sudo, after a 2-second pause. Stops at the
// first failure, which is logged and returned as "<error> (<command output>)".
Status readOnlyOff();

// On a read-only board, remounts / and then /boot read-only the same way; otherwise does
// nothing at all.
Status readOnlyOn(ReadOnlyBoard board);

// Switches the board back to read-only (readOnlyOn) when the scope ends, whichever way it
// ends, unless dismissed: made once the manifest has arrived, dismissed when switching to
// read-write failed, since then there is nothing to switch back.
class ReadOnlyRestore {
 public:
  explicit ReadOnlyRestore(ReadOnlyBoard board) : board_(board) {}
  ReadOnlyRestore(const ReadOnlyRestore&) = delete;
  ReadOnlyRestore& operator=(const ReadOnlyRestore&) = delete;
  ~ReadOnlyRestore();

  void dismiss() { armed_ = false; }

 private:
  ReadOnlyBoard board_;
  bool armed_ = true;
};

}  // namespace velto
