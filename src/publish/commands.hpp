#pragma once

#include "publish/command_line.hpp"

namespace velto {

// veltopack's commands, each defined with the function that runs it in a file of its own.
extern const CommandDefinition kBuildCommand;       // build_command.cpp
extern const CommandDefinition kKeygenCommand;      // keygen_command.cpp
extern const CommandDefinition kRootInitCommand;    // root_init_command.cpp
extern const CommandDefinition kRootRotateCommand;  // root_rotate_command.cpp
extern const CommandDefinition kRootSignCommand;    // root_sign_command.cpp
extern const CommandDefinition kSignCommand;        // sign_command.cpp
extern const CommandDefinition kVerifyCommand;      // verify_command.cpp

}  // namespace velto
