#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "publish/command_line.hpp"
#include "release/root_document.hpp"
#include "signature/ed25519.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace velto {

// A public key as a root document names it.
struct NamedPublicKey {
  std::string id;   // keyIdOf(raw)
  std::string raw;  // the raw Ed25519 public key
};

// Reads a PEM public key file (as keygen writes it); the error names the file.
Result<NamedPublicKey> readPublicKeyFile(const std::string& path);
// Reads a PEM private key file; the error names the file, never the key.
Result<Ed25519PrivateKey> readPrivateKeyFile(const std::string& path);
// The key id of a private key's public half.
Result<std::string> keyIdOfPrivate(const Ed25519PrivateKey& key);
// Reads and checks the shape of a root document file; the error names the file.
Result<RootDocument> readRootFile(const std::string& path);

// The options that make the roles and the manifest rules of a root (root init, root rotate),
// followed by more.
std::vector<OptionDefinition> rootOptionsAnd(std::vector<OptionDefinition> more);

// Sets the roles, expiry and manifest rules of root from the options given. A role's keys are
// public key files, or with current the ids of keys current has; a role not given stays as
// root has it. "--revoke" takes keys out of every role. The keys of root are then those its
// roles name. Each role must stay within its threshold.
Status applyRootOptions(const ParsedCommand& command, const RootDocument* current,
                        RootDocument& root);

// A time option in RFC 3339; fallback when not given.
Result<SystemTime> timeOption(const ParsedCommand& command, std::string_view name,
                              SystemTime fallback);

// A short summary of a root: "version N, expires T, K keys, roles root 2 of 3, release 1 of 1".
std::string describeRoot(const RootDocument& root);

}  // namespace velto
