#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "signature/ed25519.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace velto {

// The members a signed manifest may carry beyond those every device reads. A device without an
// update key ignores them like any member it does not know.
inline constexpr std::string_view kSizeMember = "size";        // a JSON integer
inline constexpr std::string_view kExpiresMember = "expires";  // an RFC 3339 text

// The file name a manifest's detached signature has beside it: the manifest's own, plus this.
inline constexpr std::string_view kSignatureSuffix = ".sig";

// What a manifest sets beyond its ordinary members; each only when the manifest carries it.
struct ManifestLimits {
  std::optional<std::uint64_t> packageSize;  // the package's byte count: a download stops past it
  std::optional<SystemTime> expires;         // from this time on the manifest is refused
};

// Reads "size" and "expires" from a manifest, by the manifest's decoding rules (keys matched
// exactly or else regardless of letter case; null or an empty "expires" counts as absent).
// A size that is no plain non-negative integer, or an expiry that is no RFC 3339 date-time,
// is an error.
Result<ManifestLimits> decodeManifestLimits(std::string_view body);

// The check a device with an update key makes before it acts on a manifest: signature is
// key's Ed25519 signature of exactly the bytes of body, the limits decode, and the manifest has
// not expired at now. Returns the limits; the error names the check that failed.
Result<ManifestLimits> verifySignedManifest(const Ed25519PublicKey& key, std::string_view body,
                                            std::string_view signature, SystemTime now);

}  // namespace velto
