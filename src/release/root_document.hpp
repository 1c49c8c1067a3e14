#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release/signature_file.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace velto {

// A root document is larger than this: refused unread. The largest one the rules allow (32
// keys, every role with all of them, 32 signatures) takes about 21 KiB in its compact form.
inline constexpr std::size_t kRootMaxBytes = 64 * 1024;
// At most this many keys in one root document.
inline constexpr std::size_t kRootMaxKeys = 32;
// At most this many next root documents are taken in one run of a device; each one accepted
// is kept before the next is asked for, so a device further behind catches up over several runs.
inline constexpr std::size_t kRootStepsPerRun = 32;

// A root signature covers these bytes followed by the canonical "signed" value: a signature
// of a manifest (which has no such prefix) never passes as one of a root, nor the reverse.
inline constexpr std::string_view kRootSigningPrefix = "velto-root-v1\n";
inline constexpr std::string_view kRootType = "velto-root";

// The role whose keys sign the next root document, and the role whose keys sign manifests.
// A root may give a board family a release role of its own, named kReleaseRole + "." + family.
inline constexpr std::string_view kRootRole = "root";
inline constexpr std::string_view kReleaseRole = "release";

// The board families, by the board code of the device's SoC: "01" (Broadcom) is "bcm", "02"
// (Allwinner sun8i) is "sun8i". Empty for any other code.
std::string_view boardFamily(std::string_view boardCode);
// Whether name is one of the families above.
bool isBoardFamily(std::string_view name);

// The keys that may sign for a role, and how many distinct ones of them must.
struct RoleKeys {
  std::vector<std::string> keyids;
  std::size_t threshold = 1;
};

// What a root demands of the manifests its release keys sign.
struct ManifestRules {
  bool requireExpires = false;                      // a manifest without "expires" is refused
  std::optional<std::chrono::seconds> maxLifetime;  // "expires" at most this after "issued"
  bool bindFamily = false;                          // "family" must name the device's family
};

// A root document, read and checked for shape (not for its signatures: acceptNextRoot and
// checkRootSignatures do that).
struct RootDocument {
  std::uint64_t version = 0;
  SystemTime expires;
  std::map<std::string, std::string> keys;  // raw Ed25519 public keys by key id
  std::map<std::string, RoleKeys> roles;    // "root", "release", "release.bcm", ...
  std::optional<ManifestRules> manifests;   // none: no rules beyond "expires" when present
  std::vector<KeyedSignature> signatures;
  std::string canonical;  // the canonical serialisation of the "signed" value
  std::string bytes;      // the document exactly as read (what a device keeps)

  // The role by name; nullptr when the root has none.
  [[nodiscard]] const RoleKeys* role(std::string_view name) const;
  // The bytes root signatures cover: kRootSigningPrefix + canonical.
  [[nodiscard]] std::string signingBytes() const;
};

// The key id of a raw Ed25519 public key: the lowercase hexadecimal SHA-256 of its 32 bytes.
Result<std::string> keyIdOf(std::string_view rawPublicKey);

// Reads a root document:
//   {"signed": {"type": "velto-root", "version": N, "expires": "<RFC 3339>",
//               "keys": {"<key id>": {"ed25519": "<64 hex>"}, ...},
//               "roles": {"root": {"keyids": [...], "threshold": n}, "release": {...},
//                         "release.bcm": {...}, "release.sun8i": {...}},
//               "manifests": {"requireExpires": b, "maxLifetime": seconds, "bindFamily": b}},
//    "signatures": [{"keyid": "<64 hex>", "sig": "<128 hex>"}, ...]}
// in the trust documents' JSON subset (release/canonical_json.hpp). "root" and "release" are
// required, the family roles and "manifests" (and each member of it) optional. Refused: more than
// kRootMaxBytes, an unknown member anywhere, a key id that is not the digest of its key, more
// than kRootMaxKeys keys or kMaxSignatures signatures, a role naming a key twice or a key not in
// "keys", a threshold of 0 or above the role's key count, a version of 0.
Result<RootDocument> parseRootDocument(std::string_view bytes);

// The root a single-key build trusts: version 1, never expiring, with key as its only key,
// alone in the roles "root" and "release" with thresholds of 1, and no manifest rules. It has no
// bytes: it is never served nor kept.
Result<RootDocument> rootFromPublicKeyPem(std::string_view pem);

// Succeeds when at least the role's threshold of distinct keys of the role signed message with
// the signatures given. A raw signature (no key id) counts for the first key of the role that it
// verifies with. The error tells how many counted of how many needed, and why each one that did
// not count did not: a key not in the role, a key that signed twice, a signature that does not
// verify. what names the role and the document in the error, e.g. "role release of root
// version 3".
Status checkThreshold(const RootDocument& root, const RoleKeys& role, std::string_view what,
                      std::string_view message, const std::vector<KeyedSignature>& signatures);

// Checks that root's own root role signed it (the threshold of its own root keys).
Status checkRootSignatures(const RootDocument& root);

// The next root over a trusted one: nextBytes within kRootMaxBytes, a root document of version
// exactly trusted.version + 1, signed by the threshold of trusted's root role and by the
// threshold of its own. Expiry is not looked at: a device may walk through expired roots to
// the newest.
Result<RootDocument> acceptNextRoot(const RootDocument& trusted, std::string_view nextBytes);

// The canonical "signed" value of a root made in code from its members (version, expires,
// keys, roles, manifests); expires is written in whole seconds, UTC.
std::string canonicalSigned(const RootDocument& root);

// A root document's text: its canonical "signed" value and the signatures, one line.
std::string writeRootDocument(std::string_view canonical,
                              const std::vector<KeyedSignature>& signatures);

}  // namespace velto
