#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "release/root_document.hpp"
#include "signature/ed25519.hpp"
#include "util/rfc3339.hpp"

namespace velto::testing {

inline SystemTime at(const char* text) { return parseRfc3339(text).value(); }

// A key pair with its raw public key and key id.
struct TestKey {
  Ed25519PrivateKey key = Ed25519PrivateKey::generate().value();
  std::string raw = key.publicKey().value().raw().value();
  std::string id = keyIdOf(raw).value();

  [[nodiscard]] KeyedSignature sign(std::string_view message) const {
    return {id, key.sign(message).value()};
  }
};

// A role of some of the keys.
struct TestRole {
  std::string name;
  std::vector<const TestKey*> keys;
  std::size_t threshold;
};

// The members of a root document made in code (no signatures, no bytes).
inline RootDocument makeRoot(std::uint64_t version, std::initializer_list<TestRole> roles,
                             const char* expires = "2030-01-01T00:00:00Z") {
  RootDocument root;
  root.version = version;
  root.expires = at(expires);
  for (const TestRole& role : roles) {
    RoleKeys keys{{}, role.threshold};
    for (const TestKey* key : role.keys) {
      root.keys.emplace(key->id, key->raw);
      keys.keyids.push_back(key->id);
    }
    root.roles.emplace(role.name, std::move(keys));
  }
  return root;
}

// The root document's text, signed by each of signers in turn.
inline std::string signRoot(const RootDocument& root,
                            std::initializer_list<const TestKey*> signers) {
  const std::string canonical = canonicalSigned(root);
  std::vector<KeyedSignature> signatures;
  for (const TestKey* signer : signers) {
    signatures.push_back(signer->sign(std::string(kRootSigningPrefix) + canonical));
  }
  return writeRootDocument(canonical, signatures);
}

// A root read back from its signed text.
inline RootDocument parsed(const std::string& text) {
  Result<RootDocument> root = parseRootDocument(text);
  EXPECT_TRUE(root.ok()) << root.error().message;
  return std::move(root).value();
}

}  // namespace velto::testing
