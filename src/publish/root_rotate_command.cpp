/*
 * Derives the next version of a root document from the one given: it copies the current keys,
 * roles and rules, lets applyRootOptions change the copy, and writes the result without
 * signatures. The current document stays unchanged, since it serves to resolve key ids and is
 * compared with the result to report revoked and added keys.
 */
#include <fmt/format.h>

#include "publish/commands.hpp"
#include "publish/publisher_files.hpp"
#include "publish/trust_files.hpp"
#include "release/root_document.hpp"

namespace velto {
namespace {

Status runRootRotate(const ParsedCommand& command) {
  VELTO_TRY_ASSIGN(const RootDocument current, readRootFile(*command.value("root")));
  // Filled field by field instead of copied whole, so the signatures and canonical bytes of the
  // old version do not carry over.
  RootDocument next;
  next.version = current.version + 1;
  next.keys = current.keys;
  next.roles = current.roles;
  next.manifests = current.manifests;
  VELTO_TRY_ASSIGN(next.expires, timeOption(command, "expires", current.expires));
  // This call also drops keys that no role names any longer, so next.keys is final only after it;
  // the comparisons below rely on that.
  VELTO_TRY(applyRootOptions(command, &current, next));
  const std::string out = *command.value("out");
  VELTO_TRY(writeFileAtomically(out, writeRootDocument(canonicalSigned(next), {}), kPublicFileMode,
                                ExistingFile::kRefuse));
  printLine(fmt::format("root {}: {}", out, describeRoot(next)));
  for (const auto& [keyid, raw] : current.keys) {
    if (!next.keys.contains(keyid)) printLine(fmt::format("revoked {}", keyid));
  }
  for (const auto& [keyid, raw] : next.keys) {
    if (!current.keys.contains(keyid)) printLine(fmt::format("added   {}", keyid));
  }
  // One signature by a key in both root roles counts towards both thresholds in root sign's tally,
  // so the two numbers need not add up.
  printLine(fmt::format(
      "unsigned: {} root keys of version {} and {} of version {} sign it with `root sign`",
      current.roles.at(std::string(kRootRole)).threshold, current.version,
      next.roles.at(std::string(kRootRole)).threshold, next.version));
  return {};
}

}  // namespace

const CommandDefinition kRootRotateCommand{
    "root rotate",
    "make the next version of a root document",
    "Makes version N+1 of the root document N given: the same keys, roles, expiry and rules\n"
    "except where an option sets them. A role's keys are public key files or ids of keys of\n"
    "version N; --revoke takes keys out of every role. A key that no role names any longer\n"
    "is left out, and devices that take this version no longer count its signatures. The\n"
    "file is written unsigned; it needs the threshold of version N's root keys and that of\n"
    "its own (root sign, in turn). An existing file is never overwritten.",
    "",
    0,
    rootOptionsAnd({
        {"root", "FILE", "the current root document, version N", true},
        {"revoke", "KEYS", "keys to leave out of every role: public key files or key ids"},
        {"expires", "TIME", "RFC 3339 expiry of the new version; default version N's"},
        {"out", "FILE", "where version N+1 goes", true},
    }),
    runRootRotate};

}  // namespace velto
