#pragma once

#include <optional>
#include <string>

#include "release/signed_manifest.hpp"

namespace velto {

// The device's check of a manifest it received, by the build's update key
// (build::kUpdatePublicKey, set from VELTO_UPDATE_PUBLIC_KEY). Without a key every body is
// accepted with no limits and nothing is fetched. With a key, fetches manifestUrl + ".sig"
// once and accepts the body only when verifySignedManifest passes at the wall clock's time;
// a refusal is logged as "ERR! Manifest refused : <reason>" and answers nothing, and the
// caller goes on as after a manifest that could not be fetched.
std::optional<ManifestLimits> acceptManifest(const std::string& manifestUrl,
                                             const std::string& body);

}  // namespace velto
