#pragma once

#include <optional>
#include <string>

#include "device/device_settings.hpp"
#include "device/soc_find.hpp"
#include "manifest/manifest_fetch.hpp"
#include "release/signed_manifest.hpp"

namespace velto {

// What the check of a manifest needs beyond the manifest: where the board's root documents lie,
// the board's family, the trust state, and the program's fetch lines and bounds.
struct ManifestTrust {
  std::string boardUrl;   // root documents lie beside it: <boardUrl>/root/<N>.json
  std::string boardCode;  // socFind's code, "01" or "02": the board family
  std::string trustDirectory;
  FetchLines lines;
  FetchBounds bounds;
};

// The check's inputs for this device: the board socFind found, TRUSTDIR (kTrustDirectory when
// empty), and the program's lines and bounds.
ManifestTrust manifestTrust(const DeviceSettings& settings, const SocInfo& soc,
                            const FetchLines& lines, const FetchBounds& bounds = {});

// The device's check of a manifest it received. A build that trusts nothing (neither
// VELTO_UPDATE_ROOT nor VELTO_UPDATE_PUBLIC_KEY) accepts every body with no limits and fetches
// nothing. Otherwise it fetches manifestUrl + ".sig" once, walks the root chain from the newest
// root it trusts (the kept one, or the one built in), and accepts the body only when
// verifyManifest passes under the newest root with the kept signing time as floor; the
// manifest's own signing time is then kept. A refusal is logged as one
// "ERR! Manifest refused : <reason>" line and answers nothing, and the caller goes on as after a
// manifest that could not be fetched.
std::optional<ManifestLimits> acceptManifest(const ManifestTrust& trust,
                                             const std::string& manifestUrl,
                                             const std::string& body);

}  // namespace velto
