#pragma once

#include <span>
#include <string>

namespace velto {

// The publisher's tool: `veltopack build | keygen | sign | verify [options]`, the arguments
// after the program's name. Returns the exit status: 0 done, 1 failed (one line on standard
// error), 2 a command line it cannot take.
int runVeltopack(std::span<const std::string> args);

}  // namespace velto
