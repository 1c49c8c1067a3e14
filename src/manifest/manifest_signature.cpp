#include "manifest/manifest_signature.hpp"

#include <string_view>

#include <fmt/format.h>

#include "build_config.hpp"
#include "device/console.hpp"
#include "http/http_get.hpp"
#include "manifest/manifest_fetch.hpp"
#include "signature/ed25519.hpp"
#include "util/clock.hpp"

namespace velto {
namespace {

// The detached signature beside the manifest, in one attempt within the manifest's own time
// bounds (64 bytes, like the manifest, come within 15 seconds or not at all): a manifest
// without it is no better than one with a bad one. One byte past the 64 already proves an
// answer no signature, so the transfer stops there.
Result<std::string> fetchSignature(const std::string& url) {
  Result<HttpGetClient> client = HttpGetClient::create(kManifestLimits, kEd25519SignatureSize);
  if (!client) return client.error().context("no signature");
  GetResponse response = client.value().get(url);
  if (!response.outcome) {
    return Error{fmt::format("no signature: GET {}: {}", url, response.outcome.error().message)};
  }
  if (response.status != 200) {
    return Error{fmt::format("no signature: GET {}: status {}", url, response.status)};
  }
  return std::move(response.body);
}

// The check with the key given as PEM text (empty: none).
Result<ManifestLimits> checkManifestSignature(std::string_view publicKeyPem,
                                              const std::string& manifestUrl,
                                              const std::string& body) {
  if (publicKeyPem.empty()) return ManifestLimits{};
  // The key is checked before anything is fetched: a build with a broken key refuses every
  // manifest rather than none.
  Result<Ed25519PublicKey> key = Ed25519PublicKey::fromPem(publicKeyPem);
  if (!key) return key.error().context("the update key is unusable");
  VELTO_TRY_ASSIGN(const std::string signature,
                   fetchSignature(manifestUrl + std::string(kSignatureSuffix)));
  return verifySignedManifest(key.value(), body, signature, wallClockNow());
}

}  // namespace

std::optional<ManifestLimits> acceptManifest(const std::string& manifestUrl,
                                             const std::string& body) {
  Result<ManifestLimits> limits =
      checkManifestSignature(build::kUpdatePublicKey, manifestUrl, body);
  if (!limits) {
    logPrintf(1, "ERR! Manifest refused : {}\n", limits.error().message);
    return std::nullopt;
  }
  return std::move(limits).value();
}

}  // namespace velto
