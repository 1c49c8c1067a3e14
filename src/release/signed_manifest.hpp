#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "release/root_document.hpp"
#include "signature/ed25519.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace velto {

// The members a signed manifest may carry beyond those every device reads. A device without an
// update key ignores them like any member it does not know.
inline constexpr std::string_view kSizeMember = "size";        // a JSON integer
inline constexpr std::string_view kExpiresMember = "expires";  // an RFC 3339 text
inline constexpr std::string_view kIssuedMember = "issued";    // an RFC 3339 text: when signed
inline constexpr std::string_view kFamilyMember = "family";    // a board family: "bcm", "sun8i"

// The file name a manifest's detached signature has beside it: the manifest's own, plus this.
inline constexpr std::string_view kSignatureSuffix = ".sig";

// What a manifest sets beyond its ordinary members; each only when the manifest carries it.
struct ManifestLimits {
  std::optional<std::uint64_t> packageSize;  // the package's byte count: a download stops past it
  std::optional<SystemTime> expires;         // from this time on the manifest is refused
  std::optional<SystemTime> issued;          // when it was signed
  std::optional<std::string> family;         // the board family it is for
};

// Reads "size", "expires", "issued" and "family" from a manifest, by the manifest's decoding rules
// (keys matched exactly or else regardless of letter case; null or an empty "expires" counts as
// absent). A size that is no plain non-negative integer, or an expiry that is no RFC 3339
// date-time, is an error, and so is an "issued" that is no date-time; "family" is taken as it is.
Result<ManifestLimits> decodeManifestLimits(std::string_view body);

// The check a device with an update key makes before it acts on a manifest: signature is
// key's Ed25519 signature of exactly the bytes of body, the limits decode, and the manifest has
// not expired at now. Returns the limits; the error names the check that failed.
Result<ManifestLimits> verifySignedManifest(const Ed25519PublicKey& key, std::string_view body,
                                            std::string_view signature, SystemTime now);

// The check a device makes before it acts on a manifest, under the newest root it trusts.
// family is the device's board family (boardFamily(); empty when unknown), signatureFile the
// manifest's signature file as served, floor the newest "issued" the device has accepted so far.
// The time the checks use is now = max(wallNow, floor): a clock that starts in the past does not
// bring an expired manifest back. Refused, each with its own reason:
// - the root expired (its "expires" at or before now);
// - fewer than the threshold of distinct keys of the release role signed body (the role
//   "release.<family>" instead when the root has one); a raw 64-byte signature file counts for
//   the key of the role that verifies it;
// - an "issued" earlier than floor; an "expires" at or before now;
// - under the root's manifest rules: no "expires" when required; no "issued", or an "expires"
//   further than maxLifetime after it, when maxLifetime is set; no "family" or another family
//   than the device's when families are bound.
// A root from rootFromPublicKeyPem has no rules, so this is then verifySignedManifest exactly,
// its error texts included (for a root document, a raw signature's error names the role, the
// version and the key). Returns the limits; the caller keeps limits.issued as its new floor
// when it is later than the old one.
Result<ManifestLimits> verifyManifest(const RootDocument& root, std::string_view family,
                                      std::string_view body, std::string_view signatureFile,
                                      SystemTime wallNow, std::optional<SystemTime> floor);

}  // namespace velto
