/*
 * Builds a first root document from command line options and writes it with an empty signature
 * list. The expiry is read and checked first, then applyRootOptions fills in and checks keys,
 * roles and rules, and the file is written last, so a refused option leaves no file behind.
 */
#include <fmt/format.h>

#include "publish/commands.hpp"
#include "publish/publisher_files.hpp"
#include "publish/trust_files.hpp"
#include "release/root_document.hpp"
#include "util/clock.hpp"

namespace velto {
namespace {

Status runRootInit(const ParsedCommand& command) {
  RootDocument root;
  root.version = 1;
  VELTO_TRY_ASSIGN(root.expires, timeOption(command, "expires", SystemTime{}));
  // An expiry equal to the present moment is refused too.
  if (root.expires <= wallClockNow()) return Error{"--expires lies in the past"};
  // With no current root to look ids up in, each listed key is read as a public key file.
  VELTO_TRY(applyRootOptions(command, nullptr, root));
  const std::string out = *command.value("out");
  VELTO_TRY(writeFileAtomically(out, writeRootDocument(canonicalSigned(root), {}), kPublicFileMode,
                                ExistingFile::kRefuse));
  printLine(fmt::format("root {}: {}", out, describeRoot(root)));
  printLine(fmt::format("unsigned: {} of the root keys sign it in turn with `root sign`",
                        root.roles.at(std::string(kRootRole)).threshold));
  return {};
}

}  // namespace

const CommandDefinition kRootInitCommand{
    "root init",
    "make version 1 of a root document",
    "Makes version 1 of a root document from public key files: the keys that sign the next\n"
    "root (root), those that sign manifests (release, and optionally a board family's own),\n"
    "each with a threshold, the root's expiry and the rules manifests must keep. The file is\n"
    "written unsigned; the holders of the root keys then sign it in turn (root sign), and\n"
    "devices are built with it as VELTO_UPDATE_ROOT. An existing file is never overwritten.",
    "",
    0,
    rootOptionsAnd({
        {"expires", "TIME", "RFC 3339 time from which devices refuse manifests under this root",
         true},
        {"out", "FILE", "where the root document goes", true},
    }),
    runRootInit};

}  // namespace velto
