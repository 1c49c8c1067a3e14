#include "trust/signed_manifest.hpp"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "json/record_decoder.hpp"
#include "util/rfc3339.hpp"

namespace velto {
namespace {

// The decoder leaves an absent member's field as it was, so the size starts at a value no
// package reaches; a manifest that names this very size sets no limit either.
constexpr std::uint64_t kNoSize = std::numeric_limits<std::uint64_t>::max();

}  // namespace

Result<ManifestLimits> decodeManifestLimits(std::string_view body) {
  std::uint64_t size = kNoSize;
  std::string expires;
  RecordDecoder decoder;
  decoder.field(std::string(kSizeMember), size).field(std::string(kExpiresMember), expires);
  if (Status decoded = decoder.decode(body); !decoded) return decoded.error();

  ManifestLimits limits;
  if (size != kNoSize) limits.packageSize = size;
  if (!expires.empty()) {
    Result<SystemTime> parsed = parseRfc3339(expires);
    if (!parsed) return Error{fmt::format("member {}: {}", kExpiresMember, parsed.error().message)};
    limits.expires = parsed.value();
  }
  return limits;
}

Result<ManifestLimits> verifySignedManifest(const Ed25519PublicKey& key, std::string_view body,
                                            std::string_view signature, SystemTime now) {
  VELTO_TRY(key.verify(body, signature));
  Result<ManifestLimits> limits = decodeManifestLimits(body);
  if (!limits) return limits.error();
  if (limits.value().expires && now >= *limits.value().expires) {
    return Error{fmt::format("the manifest expired at {}", formatRfc3339(*limits.value().expires))};
  }
  return limits;
}

}  // namespace velto
