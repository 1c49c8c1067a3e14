/*
 * Runs one command of the tool from its command line: the first word, or two for the root group,
 * picks a definition from a fixed table, that definition parses the rest, and its run function
 * does the work. Help that was asked for goes to printText with status 0, while refusals and
 * failures go to printError with 2 or 1.
 */
#include "publish/veltopack.hpp"

#include <fmt/format.h>

#include "publish/commands.hpp"

namespace velto {
namespace {

constexpr std::string_view kProgram = "veltopack";
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The order here is the order in the help text, and a definition left out can be neither run nor
// listed.
const CommandDefinition* const kCommands[] = {
    &kBuildCommand,    &kKeygenCommand,   &kSignCommand,      &kVerifyCommand,
    &kRootInitCommand, &kRootSignCommand, &kRootRotateCommand};

// The commands of two words ("root init") take their second word from the arguments.
constexpr std::string_view kRootGroup = "root";

std::string programHelp() {
  std::string text = fmt::format(
      "usage: {} COMMAND [options]\n\n"
      "Builds, signs and checks the update packages and manifests that devices fetch.\n\n"
      "commands:\n",
      kProgram);
  for (const CommandDefinition* command : kCommands) {
    text += fmt::format("  {:<13}{}\n", command->name, command->brief);
  }
  text += fmt::format("\n{} COMMAND --help shows the command's options.\n", kProgram);
  return text;
}

}  // namespace

int runVeltopack(std::span<const std::string> args) {
  if (args.empty()) {
    printError(programHelp());
    return kUsage;
  }
  std::string name = args.front();
  std::size_t words = 1;
  // With the arguments root, init, --x the name becomes "root init" and two words are dropped
  // before parsing; root alone keeps one word and is looked up as it stands.
  if (name == kRootGroup && args.size() > 1) {
    name += " " + args[1];
    words = 2;
  }
  if (name == "--help" || name == "-h" || name == "help") {
    printText(programHelp());
    return 0;
  }
  const CommandDefinition* definition = nullptr;
  for (const CommandDefinition* command : kCommands) {
    if (command->name == name) definition = command;
  }
  if (definition == nullptr) {
    printError(fmt::format("{}: unknown command \"{}\" (see {} --help)", kProgram, name, kProgram));
    return kUsage;
  }
  Result<ParsedCommand> command = parseCommand(*definition, args.subspan(words));
  if (!command) {
    printError(fmt::format("{} {}: {} (see {} {} --help)", kProgram, definition->name,
                           command.error().message, kProgram, definition->name));
    return kUsage;
  }
  // Looked at before run, so asking for help does none of the command's work.
  if (command.value().help) {
    printText(commandHelp(kProgram, *definition));
    return 0;
  }
  if (Status done = definition->run(command.value()); !done) {
    printError(fmt::format("{} {}: {}", kProgram, definition->name, done.error().message));
    return kFailed;
  }
  return 0;
}

}  // namespace velto
