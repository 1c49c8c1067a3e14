#pragma once

#include "device/error.hpp"

namespace velto {

// Whether the board keeps / and /boot read-only in normal operation (the Raspberry Pi class
// board); only then are they switched back to read-only.
enum class ReadOnlyBoard { No, Yes };

// Remounts / and then /boot read-write through sudo, after a 2-second pause. Stops at the
// first failure, which is logged and returned as "<error> (<command output>)".
Status readOnlyOff();

// On a read-only board, remounts / and then /boot read-only the same way; otherwise does
// nothing at all.
Status readOnlyOn(ReadOnlyBoard board);

}  // namespace velto
