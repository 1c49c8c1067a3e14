#include "release/signed_manifest.hpp"

#include <string>

#include <fmt/format.h>

#include "json/record_decoder.hpp"
#include "util/rfc3339.hpp"

namespace velto {

Result<ManifestLimits> decodeManifestLimits(std::string_view body) {
  ManifestLimits limits;
  std::string expires;
  RecordDecoder decoder;
  decoder.field(std::string(kSizeMember), limits.packageSize)
      .field(std::string(kExpiresMember), expires);
  if (Status decoded = decoder.decode(body); !decoded) return decoded.error();

  if (!expires.empty()) {
    Result<SystemTime> parsed = parseRfc3339(expires);
    if (!parsed) return parsed.error().context(fmt::format("member {}", kExpiresMember));
    limits.expires = parsed.value();
  }
  return limits;
}

Result<ManifestLimits> verifySignedManifest(const Ed25519PublicKey& key, std::string_view body,
                                            std::string_view signature, SystemTime now) {
  VELTO_TRY(key.verify(body, signature));
  VELTO_TRY_ASSIGN(ManifestLimits limits, decodeManifestLimits(body));
  if (limits.expires && now >= *limits.expires) {
    return Error{fmt::format("the manifest expired at {}", formatRfc3339(*limits.expires))};
  }
  return limits;
}

}  // namespace velto
