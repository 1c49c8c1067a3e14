/*
 * Turns the text of a root document into a RootDocument, counts signatures against its roles, and
 * writes such documents out again. parseRootDocument fills one RootDocument through readSigned,
 * keys before roles, since a role may name only keys already stored; it checks shape and leaves
 * the signatures unverified. checkThreshold does the verifying, through tallyOne, for roots and
 * manifests alike. acceptNextRoot joins the two: it parses the next document, then demands enough
 * signatures from the old root's keys and from the new one's own.
 */
#include "release/root_document.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "digest/sha256_stream.hpp"
#include "release/canonical_json.hpp"
#include "release/hex_bytes.hpp"
#include "signature/ed25519.hpp"
#include "util/rfc3339.hpp"

namespace velto {
namespace {

using Kind = JsonValue::Kind;

// Positions matter: boardFamily picks entries by index, so a new family goes at the end and needs
// its board code added there. isRoleName and isBoardFamily follow the array by themselves.
constexpr std::string_view kFamilies[] = {"bcm", "sun8i"};

std::string familyRole(std::string_view family) {
  return fmt::format("{}.{}", kReleaseRole, family);
}

bool isRoleName(std::string_view name) {
  if (name == kRootRole || name == kReleaseRole) return true;
  return std::ranges::any_of(kFamilies, [&](std::string_view f) { return name == familyRole(f); });
}

// Refuses any member of object not among names.
Status onlyMembers(const JsonValue& object, std::string_view where,
                   std::initializer_list<std::string_view> names) {
  if (const JsonMember* unknown = object.memberOutside(names)) {
    return Error{fmt::format("{}: unknown member \"{}\"", where, unknown->name)};
  }
  return {};
}

// With required false, an absent member succeeds with a null pointer, which the caller must test;
// a present one of the wrong kind is still an error. The pointer leads into object and lasts no
// longer than it.
Result<const JsonValue*> member(const JsonValue& object, std::string_view where,
                                std::string_view name, Kind kind, bool required = true) {
  const JsonValue* found = object.find(name);
  if (found == nullptr) {
    if (!required) return static_cast<const JsonValue*>(nullptr);
    return Error{fmt::format("{}: no member \"{}\"", where, name)};
  }
  if (found->kind != kind) {
    // Indexed by the numeric value of Kind, so the order here must be that of the enum.
    constexpr std::string_view kKinds[] = {"null",     "a boolean", "an integer",
                                           "a string", "an array",  "an object"};
    return Error{
        fmt::format("{}: \"{}\" is not {}", where, name, kKinds[static_cast<std::size_t>(kind)])};
  }
  return found;
}

Status readKeys(const JsonValue& keys, RootDocument& root) {
  if (keys.members.empty()) return Error{"\"keys\" is empty"};
  if (keys.members.size() > kRootMaxKeys) {
    return Error{
        fmt::format("{} keys, more than the {} allowed", keys.members.size(), kRootMaxKeys)};
  }
  for (const JsonMember& entry : keys.members) {
    const std::string where = fmt::format("key {}", entry.name);
    if (!isKeyId(entry.name))
      return Error{fmt::format("{}: no 64 lowercase hexadecimal digits", where)};
    if (entry.value.kind != Kind::kObject) return Error{fmt::format("{}: no object", where)};
    VELTO_TRY(onlyMembers(entry.value, where, {"ed25519"}));
    VELTO_TRY_ASSIGN(const JsonValue* hex, member(entry.value, where, "ed25519", Kind::kString));
    std::optional<std::string> raw = bytesOfHex(hex->text);
    if (!raw || raw->size() != kEd25519PublicKeySize) {
      return Error{fmt::format("{}: \"ed25519\" is no 64 lowercase hexadecimal digits", where)};
    }
    // The id is computed anew from the key, so an entry cannot claim another key's id. Counting
    // distinct ids towards a threshold relies on this: two ids are two different keys.
    VELTO_TRY_ASSIGN(const std::string id, keyIdOf(*raw));
    if (id != entry.name) {
      return Error{
          fmt::format("{}: the key's id is {}, not the name it is listed under", where, id)};
    }
    root.keys.emplace(entry.name, std::move(*raw));
  }
  return {};
}

Status readRoles(const JsonValue& roles, RootDocument& root) {
  for (const JsonMember& entry : roles.members) {
    const std::string where = fmt::format("role {}", entry.name);
    if (!isRoleName(entry.name)) return Error{fmt::format("unknown role \"{}\"", entry.name)};
    if (entry.value.kind != Kind::kObject) return Error{fmt::format("{}: no object", where)};
    VELTO_TRY(onlyMembers(entry.value, where, {"keyids", "threshold"}));
    VELTO_TRY_ASSIGN(const JsonValue* keyids, member(entry.value, where, "keyids", Kind::kArray));
    VELTO_TRY_ASSIGN(const JsonValue* threshold,
                     member(entry.value, where, "threshold", Kind::kInteger));
    RoleKeys role;
    std::set<std::string_view> seen;
    for (const JsonValue& keyid : keyids->items) {
      if (keyid.kind != Kind::kString)
        return Error{fmt::format("{}: a key id is no string", where)};
      if (!root.keys.contains(keyid.text)) {
        return Error{fmt::format("{}: key {} is not in \"keys\"", where, keyid.text)};
      }
      // A repeated id would swell the key count that bounds the threshold: one key listed twice
      // would allow a threshold of 2, which tallyOne, counting an id once, could not reach.
      if (!seen.insert(keyid.text).second) {
        return Error{fmt::format("{}: key {} listed twice", where, keyid.text)};
      }
      role.keyids.push_back(keyid.text);
    }
    // With three keys, 1 to 3 pass. An empty key list fails here whatever the threshold, since 1
    // is already more than 0 keys.
    if (threshold->integer < 1 || threshold->integer > role.keyids.size()) {
      return Error{fmt::format("{}: threshold {} with {} keys", where, threshold->integer,
                               role.keyids.size())};
    }
    role.threshold = static_cast<std::size_t>(threshold->integer);
    root.roles.emplace(entry.name, std::move(role));
  }
  for (const std::string_view required : {kRootRole, kReleaseRole}) {
    if (!root.roles.contains(std::string(required))) {
      return Error{fmt::format("no role \"{}\"", required)};
    }
  }
  return {};
}

// An absent flag reads as false and an absent maxLifetime stays unset, meaning no bound, so an
// empty object yields rules that demand nothing.
Result<ManifestRules> readManifestRules(const JsonValue& manifests) {
  constexpr std::string_view kWhere = "\"manifests\"";
  VELTO_TRY(onlyMembers(manifests, kWhere, {"requireExpires", "maxLifetime", "bindFamily"}));
  ManifestRules rules;
  VELTO_TRY_ASSIGN(const JsonValue* requireExpires,
                   member(manifests, kWhere, "requireExpires", Kind::kBool, false));
  VELTO_TRY_ASSIGN(const JsonValue* maxLifetime,
                   member(manifests, kWhere, "maxLifetime", Kind::kInteger, false));
  VELTO_TRY_ASSIGN(const JsonValue* bindFamily,
                   member(manifests, kWhere, "bindFamily", Kind::kBool, false));
  rules.requireExpires = requireExpires != nullptr && requireExpires->boolean;
  rules.bindFamily = bindFamily != nullptr && bindFamily->boolean;
  if (maxLifetime != nullptr) {
    // Beyond a century a bound bounds nothing; the limit keeps the seconds within any clock.
    constexpr std::uint64_t kCentury = 100ULL * 366 * 24 * 3600;
    // The upper bound is 3,162,240,000 seconds (36,600 days), itself allowed. Checking first keeps
    // the unsigned value within the signed count it is converted to below.
    if (maxLifetime->integer < 1 || maxLifetime->integer > kCentury) {
      return Error{fmt::format("{}: \"maxLifetime\" {} is not 1 to {} seconds", kWhere,
                               maxLifetime->integer, kCentury)};
    }
    rules.maxLifetime = std::chrono::seconds(static_cast<std::int64_t>(maxLifetime->integer));
  }
  return rules;
}

Status readSigned(const JsonValue& value, RootDocument& root) {
  constexpr std::string_view kWhere = "\"signed\"";
  if (value.kind != Kind::kObject) return Error{"\"signed\" is no object"};
  VELTO_TRY(
      onlyMembers(value, kWhere, {"type", "version", "expires", "keys", "roles", "manifests"}));
  VELTO_TRY_ASSIGN(const JsonValue* type, member(value, kWhere, "type", Kind::kString));
  if (type->text != kRootType) {
    return Error{fmt::format("the type is \"{}\", not \"{}\"", type->text, kRootType)};
  }
  VELTO_TRY_ASSIGN(const JsonValue* version, member(value, kWhere, "version", Kind::kInteger));
  if (version->integer < 1) return Error{"version 0"};
  root.version = version->integer;
  VELTO_TRY_ASSIGN(const JsonValue* expires, member(value, kWhere, "expires", Kind::kString));
  Result<SystemTime> expiry = parseRfc3339(expires->text);
  if (!expiry) return expiry.error().context("\"expires\"");
  root.expires = expiry.value();
  VELTO_TRY_ASSIGN(const JsonValue* keys, member(value, kWhere, "keys", Kind::kObject));
  VELTO_TRY(readKeys(*keys, root));
  VELTO_TRY_ASSIGN(const JsonValue* roles, member(value, kWhere, "roles", Kind::kObject));
  VELTO_TRY(readRoles(*roles, root));
  VELTO_TRY_ASSIGN(const JsonValue* manifests,
                   member(value, kWhere, "manifests", Kind::kObject, false));
  if (manifests != nullptr) {
    VELTO_TRY_ASSIGN(root.manifests, readManifestRules(*manifests));
  }
  return {};
}

// Why one signature does not count: empty when it does.
struct Tally {
  // Key ids, not signatures: the set takes an id once, and checkThreshold compares its size with
  // the threshold.
  std::set<std::string> counted;
  std::vector<std::string> refused;  // "<key id> (<why>)"
};

void tallyOne(const RootDocument& root, const RoleKeys& role, std::string_view message,
              const KeyedSignature& signature, Tally& tally) {
  // A key missing from the root, or raw bytes that make no key, count as not verifying instead of
  // ending the whole check.
  const auto verifies = [&](const std::string& keyid) {
    const auto raw = root.keys.find(keyid);
    if (raw == root.keys.end()) return false;
    Result<Ed25519PublicKey> key = Ed25519PublicKey::fromRaw(raw->second);
    return key && key.value().verify(message, signature.signature).ok();
  };
  if (signature.keyid.empty()) {
    // Without a key id, the role's keys are tried in order, passing over those already counted.
    // The same raw signature given twice thus counts once: first for key A, then A is skipped and
    // no other key verifies it.
    for (const std::string& keyid : role.keyids) {
      if (!tally.counted.contains(keyid) && verifies(keyid)) {
        tally.counted.insert(keyid);
        return;
      }
    }
    tally.refused.emplace_back("the key-less signature (no key of the role verifies it)");
    return;
  }
  const std::string& keyid = signature.keyid;
  // Membership and repetition are tested before the costlier verification. Only counted ids make a
  // repeat, so a bad signature under an id does not stop a later good one under the same id from
  // counting.
  if (std::ranges::find(role.keyids, keyid) == role.keyids.end()) {
    tally.refused.push_back(fmt::format("{} (not in the role)", keyid));
  } else if (tally.counted.contains(keyid)) {
    tally.refused.push_back(fmt::format("{} (signed twice)", keyid));
  } else if (!verifies(keyid)) {
    tally.refused.push_back(fmt::format("{} (does not verify)", keyid));
  } else {
    tally.counted.insert(keyid);
  }
}

}  // namespace

// An empty family passed to verifyManifest selects the plain release role, and is refused there if
// the root's rules bind manifests to a family.
std::string_view boardFamily(std::string_view boardCode) {
  if (boardCode == "01") return kFamilies[0];
  if (boardCode == "02") return kFamilies[1];
  return {};
}

bool isBoardFamily(std::string_view name) {
  return std::ranges::find(kFamilies, name) != std::end(kFamilies);
}

// The pointer leads into roles, so it is valid only while this object keeps that entry.
const RoleKeys* RootDocument::role(std::string_view name) const {
  const auto found = roles.find(std::string(name));
  return found == roles.end() ? nullptr : &found->second;
}

// parseRootDocument fills canonical; in a root put together in code it is empty unless set, and
// this then gives the bare prefix.
std::string RootDocument::signingBytes() const {
  return std::string(kRootSigningPrefix) + canonical;
}

Result<std::string> keyIdOf(std::string_view rawPublicKey) {
  VELTO_TRY_ASSIGN(Sha256Stream digest, Sha256Stream::create());
  VELTO_TRY(digest.update(rawPublicKey));
  return digest.finishHex();
}

Result<RootDocument> parseRootDocument(std::string_view bytes) {
  const auto refused = [](const Error& error) { return error.context("the root document"); };
  if (bytes.size() > kRootMaxBytes) {
    return refused(
        Error{fmt::format("{} bytes, more than the {} allowed", bytes.size(), kRootMaxBytes)});
  }
  Result<JsonValue> document = parseCanonicalJson(bytes);
  if (!document) return refused(document.error());
  const JsonValue& top = document.value();
  if (top.kind != Kind::kObject) return refused(Error{"no object"});
  if (Status only = onlyMembers(top, "the document", {"signed", "signatures"}); !only) {
    return refused(only.error());
  }
  const JsonValue* signedValue = top.find("signed");
  const JsonValue* signatures = top.find("signatures");
  if (signedValue == nullptr || signatures == nullptr) {
    return refused(Error{"no \"signed\" and \"signatures\""});
  }
  RootDocument root;
  if (Status read = readSigned(*signedValue, root); !read) return refused(read.error());
  Result<std::vector<KeyedSignature>> signed_ = signaturesFromJson(*signatures);
  if (!signed_) return refused(signed_.error().context(fmt::format("version {}", root.version)));
  root.signatures = std::move(signed_).value();
  // Written anew from the parsed value, so signatures are checked over the canonical form and not
  // over the layout of the received text.
  root.canonical = canonicalJson(*signedValue);
  // Also serves as a mark: checkReleaseSignatures takes a root with empty bytes for one made from
  // a lone key and words its errors accordingly.
  root.bytes = std::string(bytes);
  return root;
}

// Gives a single key the shape of a parsed root, so the same checks serve both. As its version is
// 1, acceptNextRoot over it wants version 2, signed by this key. It carries no signatures, so
// checkRootSignatures would refuse it.
Result<RootDocument> rootFromPublicKeyPem(std::string_view pem) {
  VELTO_TRY_ASSIGN(const Ed25519PublicKey key, Ed25519PublicKey::fromPem(pem));
  VELTO_TRY_ASSIGN(std::string raw, key.raw());
  VELTO_TRY_ASSIGN(const std::string keyid, keyIdOf(raw));
  RootDocument root;
  root.version = 1;
  root.expires = SystemTime::max();
  root.keys.emplace(keyid, std::move(raw));
  root.roles.emplace(kRootRole, RoleKeys{{keyid}, 1});
  root.roles.emplace(kReleaseRole, RoleKeys{{keyid}, 1});
  return root;
}

// Tallies the whole list before judging, so the error can report on each signature. The threshold
// must be at least 1, as readRoles ensures for parsed roots; 0 would pass with no signature.
Status checkThreshold(const RootDocument& root, const RoleKeys& role, std::string_view what,
                      std::string_view message, const std::vector<KeyedSignature>& signatures) {
  Tally tally;
  for (const KeyedSignature& signature : signatures)
    tallyOne(root, role, message, signature, tally);
  // Refused signatures do not spoil a sufficient count: with a threshold of 2, good ones from A
  // and B pass beside a bad one from C. Two from A alone count as 1 and fail.
  if (tally.counted.size() >= role.threshold) return {};
  std::string text = fmt::format("signed by {} of the {} keys needed of {}", tally.counted.size(),
                                 role.threshold, what);
  if (!tally.counted.empty()) {
    text += fmt::format("; counted: {}", fmt::join(tally.counted, ", "));
  }
  if (!tally.refused.empty()) {
    text += fmt::format("; not counted: {}", fmt::join(tally.refused, ", "));
  }
  return Error{std::move(text)};
}

// Shows only that a document agrees with its own key list, which anyone holding a key pair can
// arrange. Authority comes from the previous root, checked in acceptNextRoot.
Status checkRootSignatures(const RootDocument& root) {
  const RoleKeys* own = root.role(kRootRole);
  if (own == nullptr) return Error{fmt::format("root version {} has no root role", root.version)};
  return checkThreshold(root, *own, "its own root role", root.signingBytes(), root.signatures);
}

Result<RootDocument> acceptNextRoot(const RootDocument& trusted, std::string_view nextBytes) {
  const std::uint64_t wanted = trusted.version + 1;
  const auto refused = [&](const Error& error) {
    return error.context(fmt::format("root version {} refused", wanted));
  };
  Result<RootDocument> next = parseRootDocument(nextBytes);
  if (!next) return refused(next.error());
  const RootDocument& root = next.value();
  // Over version 3 only version 4 passes: an equal or older root is no step forward, and a later
  // one would skip the key changes between. At the highest 64-bit version the sum wraps to 0,
  // which is refused too.
  if (root.version != wanted || wanted == 0) {
    return refused(Error{fmt::format("the document is of version {}", root.version)});
  }
  const RoleKeys* oldRole = trusted.role(kRootRole);
  if (oldRole == nullptr) return refused(Error{"the trusted root has no root role"});
  // The old root goes along with its role, so key ids resolve to the keys in trusted and the new
  // document cannot supply them. It contributes only the message and the signatures.
  if (Status byOld = checkThreshold(trusted, *oldRole,
                                    fmt::format("the root role of version {}", trusted.version),
                                    root.signingBytes(), root.signatures);
      !byOld) {
    return refused(byOld.error());
  }
  // The new keys must sign as well, which shows they are usable for signing the version after this
  // one. A signature may serve both checks: going from keys A and B to B and C, each with
  // threshold 2, signatures by A, B and C are enough.
  if (Status byOwn = checkRootSignatures(root); !byOwn) return refused(byOwn.error());
  return next;
}

std::string canonicalSigned(const RootDocument& root) {
  std::vector<JsonMember> keys;
  for (const auto& [keyid, raw] : root.keys) {
    keys.push_back({keyid, jsonObject({{"ed25519", jsonString(hexOf(raw))}})});
  }
  std::vector<JsonMember> roles;
  for (const auto& [name, role] : root.roles) {
    std::vector<JsonValue> keyids;
    for (const std::string& keyid : role.keyids) keyids.push_back(jsonString(keyid));
    roles.push_back({name, jsonObject({{"keyids", jsonArray(std::move(keyids))},
                                       {"threshold", jsonInteger(role.threshold)}})});
  }
  std::vector<JsonMember> members = {
      {"type", jsonString(std::string(kRootType))},
      {"version", jsonInteger(root.version)},
      {"expires", jsonString(formatRfc3339(root.expires))},
      {"keys", jsonObject(std::move(keys))},
      {"roles", jsonObject(std::move(roles))},
  };
  if (root.manifests) {
    // Both flags are written even when false, whereas readManifestRules accepts their absence. A
    // parsed root may thus serialise differently here than in its own canonical, and its
    // signatures would not cover the result; use canonical for a root that was read.
    std::vector<JsonMember> rules = {{"requireExpires", jsonBool(root.manifests->requireExpires)},
                                     {"bindFamily", jsonBool(root.manifests->bindFamily)}};
    if (root.manifests->maxLifetime) {
      rules.push_back({"maxLifetime", jsonInteger(static_cast<std::uint64_t>(
                                          root.manifests->maxLifetime->count()))});
    }
    members.push_back({"manifests", jsonObject(std::move(rules))});
  }
  return canonicalJson(jsonObject(std::move(members)));
}

// canonical goes in as it stands, so it must already be canonical JSON, such as canonicalSigned
// returns. Signatures need key ids: one with an empty id would be refused when the text is read
// back.
std::string writeRootDocument(std::string_view canonical,
                              const std::vector<KeyedSignature>& signatures) {
  return fmt::format("{{\"signatures\":{},\"signed\":{}}}\n",
                     canonicalJson(signaturesToJson(signatures)), canonical);
}

}  // namespace velto
