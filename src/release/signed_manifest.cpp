/*
 * Decides whether a manifest may be used, by its signature first and its limits after.
 * verifyManifest works against a root: it checks the root's expiry, then the signatures by the
 * fitting release role, and only then decodes the body and tests its times and the root's rules.
 * verifySignedManifest is the shorter path for one bare key, with no root, floor or rules. Both
 * verify the body before decoding it, so the limits they act on are signed ones.
 */
#include "release/signed_manifest.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "json/record_decoder.hpp"
#include "release/signature_file.hpp"
#include "util/rfc3339.hpp"

namespace velto {
namespace {

Result<std::optional<SystemTime>> readTime(std::string_view text, std::string_view name) {
  // The decoded strings start out empty, so a member that is absent and one that is "" both read
  // as no time given.
  if (text.empty()) return std::optional<SystemTime>{};
  Result<SystemTime> parsed = parseRfc3339(text);
  if (!parsed) return parsed.error().context(fmt::format("member {}", name));
  return std::optional<SystemTime>{parsed.value()};
}

// The signatures of body by the release role (or the device's family's): a raw signature under
// a role of one key is checked as a single-key build always checked it, in the same words.
Status checkReleaseSignatures(const RootDocument& root, std::string_view family,
                              std::string_view body,
                              const std::vector<KeyedSignature>& signatures) {
  std::string roleName(kReleaseRole);
  // A family role replaces the plain one instead of adding to it: where the root has
  // "release.bcm", keys found only in "release" no longer count for a bcm board. A family without
  // a role of its own falls back to "release".
  if (!family.empty() && root.role(fmt::format("{}.{}", kReleaseRole, family)) != nullptr) {
    roleName = fmt::format("{}.{}", kReleaseRole, family);
  }
  const RoleKeys* role = root.role(roleName);
  if (role == nullptr)
    return Error{fmt::format("root version {} has no role {}", root.version, roleName)};
  // A parsed role of one key has a threshold of 1, so checking that key directly asks no less than
  // checkThreshold would.
  if (signatures.size() == 1 && signatures.front().keyid.empty() && role->keyids.size() == 1) {
    const auto raw = root.keys.find(role->keyids.front());
    if (raw == root.keys.end()) return Error{"the role's key is not in the root"};
    VELTO_TRY_ASSIGN(const Ed25519PublicKey key, Ed25519PublicKey::fromRaw(raw->second));
    Status verified = key.verify(body, signatures.front().signature);
    // A single-key build's root (no document) keeps that build's words.
    if (verified || root.bytes.empty()) return verified;
    return verified.error().context(
        fmt::format("role {} of root version {}, key {}", roleName, root.version, raw->first));
  }
  return checkThreshold(root, *role,
                        fmt::format("role {} of root version {}", roleName, root.version), body,
                        signatures);
}

Status checkRules(const ManifestRules& rules, std::uint64_t rootVersion, std::string_view family,
                  const ManifestLimits& limits) {
  if (rules.requireExpires && !limits.expires) {
    return Error{
        fmt::format("no \"{}\", which root version {} requires", kExpiresMember, rootVersion)};
  }
  // The lifetime is measured from the issue time, so "issued" becomes necessary. A manifest
  // without "expires" passes this rule; requireExpires is what refuses it.
  if (rules.maxLifetime) {
    if (!limits.issued) {
      return Error{
          fmt::format("no \"{}\", which root version {} requires", kIssuedMember, rootVersion)};
    }
    // With a limit of 86,400 seconds, an expiry exactly one day after issue passes and one a
    // second later fails.
    if (limits.expires && *limits.expires - *limits.issued > *rules.maxLifetime) {
      return Error{fmt::format(
          "expires at {}, more than the {} seconds after its issue at {} that root version {} "
          "allows",
          formatRfc3339(*limits.expires), rules.maxLifetime->count(), formatRfc3339(*limits.issued),
          rootVersion)};
    }
  }
  if (rules.bindFamily) {
    if (!limits.family) {
      return Error{
          fmt::format("no \"{}\", which root version {} requires", kFamilyMember, rootVersion)};
    }
    // A board of unknown family cannot show that it meets the rule, so it is refused whatever
    // family the manifest names.
    if (family.empty()) {
      return Error{
          fmt::format("for family {}, and this board's family is unknown", *limits.family)};
    }
    if (*limits.family != family) {
      return Error{fmt::format("for family {}, not this board's {}", *limits.family, family)};
    }
  }
  return {};
}

}  // namespace

Result<ManifestLimits> decodeManifestLimits(std::string_view body) {
  ManifestLimits limits;
  std::string expires;
  std::string issued;
  std::string family;
  RecordDecoder decoder;
  decoder.field(std::string(kSizeMember), limits.packageSize)
      .field(std::string(kExpiresMember), expires)
      .field(std::string(kIssuedMember), issued)
      .field(std::string(kFamilyMember), family);
  if (Status decoded = decoder.decode(body); !decoded) return decoded.error();

  VELTO_TRY_ASSIGN(limits.expires, readTime(expires, kExpiresMember));
  VELTO_TRY_ASSIGN(limits.issued, readTime(issued, kIssuedMember));
  if (!family.empty()) limits.family = std::move(family);
  return limits;
}

Result<ManifestLimits> verifySignedManifest(const Ed25519PublicKey& key, std::string_view body,
                                            std::string_view signature, SystemTime now) {
  VELTO_TRY(key.verify(body, signature));
  VELTO_TRY_ASSIGN(ManifestLimits limits, decodeManifestLimits(body));
  // The instant of expiry itself already counts as expired.
  if (limits.expires && now >= *limits.expires) {
    return Error{fmt::format("the manifest expired at {}", formatRfc3339(*limits.expires))};
  }
  return limits;
}

Result<ManifestLimits> verifyManifest(const RootDocument& root, std::string_view family,
                                      std::string_view body, std::string_view signatureFile,
                                      SystemTime wallNow, std::optional<SystemTime> floor) {
  // The floor stops a clock set back from reviving what has expired: with the clock at 10:00 and a
  // floor of 12:00, a manifest that expired at 11:00 is refused.
  const SystemTime now = floor ? std::max(wallNow, *floor) : wallNow;
  if (now >= root.expires) {
    return Error{fmt::format("the trusted root (version {}) expired at {}", root.version,
                             formatRfc3339(root.expires))};
  }
  VELTO_TRY_ASSIGN(const std::vector<KeyedSignature> signatures, parseSignatureFile(signatureFile));
  VELTO_TRY(checkReleaseSignatures(root, family, body, signatures));
  VELTO_TRY_ASSIGN(ManifestLimits limits, decodeManifestLimits(body));
  // An issue time equal to the floor passes, so the same manifest can be accepted again. One
  // without "issued" skips this test, unless a maxLifetime rule below demands the member.
  if (floor && limits.issued && *limits.issued < *floor) {
    return Error{fmt::format("signed at {}, before {} already accepted",
                             formatRfc3339(*limits.issued), formatRfc3339(*floor))};
  }
  if (limits.expires && now >= *limits.expires) {
    return Error{fmt::format("the manifest expired at {}", formatRfc3339(*limits.expires))};
  }
  if (root.manifests) VELTO_TRY(checkRules(*root.manifests, root.version, family, limits));
  return limits;
}

}  // namespace velto
