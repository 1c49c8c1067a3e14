/*
 * Adds one signature to a root document in place. runRootSign reads the document, checks that the
 * key may sign it, refuses a duplicate or a full list, and only then signs and replaces the file,
 * so a refusal leaves it as it was. A rotation is signed by root keys of two versions, hence the
 * optional previous document, which widens the set of accepted keys and adds a second tally to the
 * printed progress.
 */
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "publish/commands.hpp"
#include "publish/publisher_files.hpp"
#include "publish/trust_files.hpp"
#include "release/root_document.hpp"

namespace velto {
namespace {

// A document without a root role gives false here, not an error.
bool inRootRole(const RootDocument& root, const std::string& keyid) {
  const RoleKeys* role = root.role(kRootRole);
  return role != nullptr && std::ranges::find(role->keyids, keyid) != role->keyids.end();
}

// What the signatures reach: "k of n of its own root keys" and, with the version before,
// "k of n of version N-1's".
std::string progress(const RootDocument& root, const std::optional<RootDocument>& previous) {
  // Tallies root's signatures against the root role of whichever document is passed. If version 1
  // has root keys A and B, and version 2 has B and C, a signature by B raises both tallies.
  const auto counted = [&](const RootDocument& by) {
    const RoleKeys& role = by.roles.at(std::string(kRootRole));
    std::size_t count = 0;
    for (const KeyedSignature& signature : root.signatures) {
      if (std::ranges::find(role.keyids, signature.keyid) != role.keyids.end()) ++count;
    }
    return fmt::format("{} of the {} needed", count, role.threshold);
  };
  std::string text = fmt::format("its own root keys: {}", counted(root));
  if (previous) text += fmt::format("; version {}'s: {}", previous->version, counted(*previous));
  return text;
}

Status runRootSign(const ParsedCommand& command) {
  const std::string path = command.operands.front();
  VELTO_TRY_ASSIGN(RootDocument root, readRootFile(path));
  std::optional<RootDocument> previous;
  if (const std::optional<std::string> previousPath = command.value("previous")) {
    VELTO_TRY_ASSIGN(previous, readRootFile(*previousPath));
    // The versions must be adjacent: a version 3 root accepts version 2 here and refuses 1 or 3.
    if (previous->version + 1 != root.version) {
      return Error{fmt::format("{} is version {}, not the one before version {}", *previousPath,
                               previous->version, root.version)};
    }
  }
  VELTO_TRY_ASSIGN(const Ed25519PrivateKey key, readPrivateKeyFile(*command.value("key")));
  VELTO_TRY_ASSIGN(const std::string keyid, keyIdOfPrivate(key));
  // Either root role is enough: a key that the rotation removes still signs for the previous
  // version, and a newly added one for this version.
  if (!inRootRole(root, keyid) && !(previous && inRootRole(*previous, keyid))) {
    return Error{fmt::format("key {} is not a root key of version {}{}; nothing signed", keyid,
                             root.version,
                             previous ? fmt::format(" nor of version {}", previous->version)
                                      : std::string(" (give --previous for a key of the "
                                                    "version before)"))};
  }
  // One signature per key keeps progress from counting the same key twice.
  if (std::ranges::any_of(root.signatures,
                          [&](const KeyedSignature& s) { return s.keyid == keyid; })) {
    return Error{fmt::format("{} holds a signature of key {} already", path, keyid)};
  }
  if (root.signatures.size() >= kMaxSignatures) {
    return Error{fmt::format("{} holds {} signatures, the most a root may have", path,
                             root.signatures.size())};
  }
  VELTO_TRY_ASSIGN(std::string signature, key.sign(root.signingBytes()));
  root.signatures.push_back({keyid, std::move(signature)});
  // The signed part goes back as root.canonical, not rebuilt from the fields as the init and
  // rotate commands do; earlier signatures hold only while the bytes they cover stay the same.
  VELTO_TRY(writeFileAtomically(path, writeRootDocument(root.canonical, root.signatures),
                                kPublicFileMode, ExistingFile::kReplace));
  printLine(fmt::format("root {}: version {} signed by {}; {}", path, root.version, keyid,
                        progress(root, previous)));
  return {};
}

}  // namespace

const CommandDefinition kRootSignCommand{
    "root sign",
    "add one key's signature to a root document",
    "Adds the private key's signature to the root document ROOT, in place. The key must be a\n"
    "root key of ROOT or, with --previous, of the version before (whose root keys sign a\n"
    "rotation). Each holder signs in turn on their own machine; the key never leaves its\n"
    "file. Prints how far the signatures reach each threshold.",
    "ROOT",
    1,
    {
        {"key", "FILE", "the private key (PEM)", true},
        {"previous", "FILE", "the root document of the version before ROOT"},
    },
    runRootSign};

}  // namespace velto
