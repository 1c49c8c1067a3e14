#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velto {

// One option of a command: "--name VALUE" or "--name=VALUE". Every option takes a value.
struct OptionDefinition {
  std::string_view name;       // without the leading "--"
  std::string_view valueName;  // shown in the help, e.g. "DIR"
  std::string_view help;       // one or more lines, shown indented
  bool required = false;
};

struct ParsedCommand;

// A command of a program with subcommands: its options, the operands that follow them, and
// the function that runs it once its command line has been read.
struct CommandDefinition {
  std::string_view name;
  std::string_view brief;     // one line, for the program's list of commands
  std::string_view summary;   // the command's help text, one or more lines
  std::string_view operands;  // e.g. "MANIFEST"; empty when the command takes none
  std::size_t operandCount;   // exactly this many operands
  std::vector<OptionDefinition> options;
  Status (*run)(const ParsedCommand& command) = nullptr;
};

// The command line of one command, read by its definition.
struct ParsedCommand {
  bool help = false;  // --help or -h was given; nothing else was checked
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> operands;

  // The option's value, or nothing when it was not given.
  [[nodiscard]] std::optional<std::string> value(std::string_view name) const;
  // The option's value, or fallback when it was not given.
  [[nodiscard]] std::string valueOr(std::string_view name, std::string_view fallback) const;
};

// Reads the arguments that follow the command's name. "--" ends the options. An unknown
// option, an option without its value, an option given twice, a missing required option or a
// wrong number of operands is an error that says which.
Result<ParsedCommand> parseCommand(const CommandDefinition& definition,
                                   std::span<const std::string> args);

// The command's help: usage line, summary and options, each line ending in "\n".
std::string commandHelp(std::string_view program, const CommandDefinition& definition);

// Standard output and error of a command: each text goes out whole, in one write.
void printText(std::string_view text);
void printLine(std::string_view text);   // adds the line end
void printError(std::string_view text);  // adds a line end where text has none

}  // namespace velto
