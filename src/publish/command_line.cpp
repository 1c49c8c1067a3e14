/*
 * Reads a subcommand's arguments by its CommandDefinition, and builds the help text from that same
 * definition, so the two agree on the options. parseCommand walks the arguments once, sorting them
 * into option values and operands, and checks required options and the operand count only after
 * the walk. The result is a ParsedCommand that the command's run function queries by option name.
 */
#include "publish/command_line.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "util/file_system.hpp"
#include "util/text.hpp"

namespace velto {

std::optional<std::string> ParsedCommand::value(std::string_view name) const {
  const auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

std::string ParsedCommand::valueOr(std::string_view name, std::string_view fallback) const {
  return value(name).value_or(std::string(fallback));
}

Result<ParsedCommand> parseCommand(const CommandDefinition& definition,
                                   std::span<const std::string> args) {
  ParsedCommand parsed;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as an operand, and so does whatever follows "--", even when it starts with
    // a dash.
    if (optionsEnded || !arg.starts_with("-") || arg == "-") {
      parsed.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      // Returns before the required options are checked, so help can be had without them. An error
      // in an earlier argument still comes first.
      return parsed;
    }
    if (!arg.starts_with("--")) return Error{fmt::format("unknown option {}", arg)};
    const std::string_view body = std::string_view(arg).substr(2);
    const std::size_t equals = body.find('=');
    // Without "=" the position is npos and the name is the whole body. "--out=a=b" splits at the
    // first "=" into out and "a=b", and "--out=" gives an empty value.
    const std::string_view name = body.substr(0, equals);
    const auto option = std::find_if(definition.options.begin(), definition.options.end(),
                                     [&](const OptionDefinition& o) { return o.name == name; });
    if (option == definition.options.end()) return Error{fmt::format("unknown option --{}", name)};
    std::string value;
    if (equals != std::string_view::npos) {
      value = body.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as it stands, dash or not: "--mtime -5" gives "-5", and "--out
      // --help" names a directory instead of asking for help. The increment keeps the loop from
      // reading it again.
      value = args[++i];
    } else {
      return Error{fmt::format("--{} needs a value ({})", name, option->valueName)};
    }
    // emplace leaves an existing entry alone and reports false, which is how a repeated option
    // shows.
    if (!parsed.values.emplace(std::string(name), std::move(value)).second) {
      return Error{fmt::format("--{} is given twice", name)};
    }
  }
  for (const OptionDefinition& option : definition.options) {
    if (option.required && !parsed.values.contains(option.name)) {
      return Error{fmt::format("--{} is required", option.name)};
    }
  }
  if (parsed.operands.size() != definition.operandCount) {
    if (definition.operandCount == 0) {
      return Error{fmt::format("unexpected operand {}", parsed.operands.front())};
    }
    return Error{
        fmt::format("expected {} operand(s): {}", definition.operandCount, definition.operands)};
  }
  return parsed;
}

std::string commandHelp(std::string_view program, const CommandDefinition& definition) {
  std::string text =
      fmt::format("usage: {} {} [options]{}{}\n\n{}\n", program, definition.name,
                  definition.operands.empty() ? "" : " ", definition.operands, definition.summary);
  if (definition.options.empty()) return text;
  text += "\noptions:\n";
  for (const OptionDefinition& option : definition.options) {
    text += fmt::format("  --{} {}{}\n", option.name, option.valueName,
                        option.required ? "  (required)" : "");
    // Help of several lines is split so that each line gets the same indent.
    for (const std::string_view line : splitLines(option.help)) {
      text += fmt::format("      {}\n", line);
    }
  }
  text += "  --help\n      this text\n";
  return text;
}

void printText(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }

void printLine(std::string_view text) { printText(std::string(text) + "\n"); }

void printError(std::string_view text) {
  (void)writeAll(STDERR_FILENO,
                 text.ends_with('\n') ? std::string(text) : std::string(text) + "\n");
}

}  // namespace velto
