#include "manifest/manifest_signature.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "build_config.hpp"
#include "device/console.hpp"
#include "device/device_paths.hpp"
#include "http/http_get.hpp"
#include "manifest/root_chain.hpp"
#include "manifest/trust_state.hpp"
#include "release/signature_file.hpp"
#include "util/clock.hpp"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;

// The signature file beside the manifest, in one attempt within the manifest's own time bounds
// (and the caller's deadline): a manifest without it is no better than one with a bad one. One
// byte past kSignatureFileMaxBytes already proves an answer no signature file, so the transfer
// stops there.
Result<std::string> fetchSignature(Result<HttpGetClient>& client, const std::string& url,
                                   const FetchBounds& bounds) {
  std::optional<std::chrono::milliseconds> limit;
  if (bounds.deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*bounds.deadline - Clock::now());
    if (left.count() <= 0) return Error{fmt::format("no signature: GET {}: no time left", url)};
    const std::optional<std::chrono::milliseconds> own = bounds.perAttempt.whole;
    limit = own ? std::min(left, *own) : left;
  }
  if (!client) return client.error().context("no signature");
  client.value().setMaxBody(kSignatureFileMaxBytes);
  GetResponse response = client.value().get(url, limit);
  if (!response.outcome) {
    return Error{fmt::format("no signature: GET {}: {}", url, response.outcome.error().message)};
  }
  if (response.status != 200) {
    return Error{fmt::format("no signature: GET {}: status {}", url, response.status)};
  }
  return std::move(response.body);
}

// The root the build trusts from the start: the document built in, the key built in as a
// root of version 1, or nothing when the build takes manifests unsigned.
Result<std::optional<RootDocument>> builtRoot() {
  if (*build::kUpdateRoot != '\0') {
    Result<RootDocument> root = parseRootDocument(build::kUpdateRoot);
    if (!root) return root.error().context("the built-in root is unusable");
    if (Status signed_ = checkRootSignatures(root.value()); !signed_) {
      return signed_.error().context("the built-in root is unusable");
    }
    return std::optional<RootDocument>(std::move(root).value());
  }
  if (*build::kUpdatePublicKey != '\0') {
    Result<RootDocument> root = rootFromPublicKeyPem(build::kUpdatePublicKey);
    if (!root) return root.error().context("the update key is unusable");
    return std::optional<RootDocument>(std::move(root).value());
  }
  return std::optional<RootDocument>();
}

// Keeps issued as the floor unless a later one is kept already.
Status keepFloor(const TrustState& state, SystemTime issued) {
  VELTO_TRY_ASSIGN(const TrustLock held, state.lock());
  if (const std::optional<SystemTime> kept = state.floor(); kept && *kept >= issued) return {};
  return state.storeFloor(issued);
}

Result<ManifestLimits> checkManifest(const RootDocument& built, const ManifestTrust& trust,
                                     const std::string& manifestUrl, const std::string& body) {
  // One client for the signature file and the root documents: a cellular link then pays for
  // one connection (and its TLS handshake) for all of them.
  Result<HttpGetClient> client = HttpGetClient::create(trust.bounds.perAttempt, kRootMaxBytes);
  VELTO_TRY_ASSIGN(
      const std::string signatureFile,
      fetchSignature(client, manifestUrl + std::string(kSignatureSuffix), trust.bounds));
  const TrustState state(trust.trustDirectory);
  Error keptFailure;
  VELTO_TRY_ASSIGN(const RootDocument newest,
                   walkRootChain(startingRoot(built, state), trust.boardUrl, state, client,
                                 trust.lines, trust.bounds, keptFailure));
  if (!keptFailure.message.empty()) {
    logPrintf(1, "ERR! Trust state not kept : {}\n", keptFailure.message);
  }
  VELTO_TRY_ASSIGN(ManifestLimits limits,
                   verifyManifest(newest, boardFamily(trust.boardCode), body, signatureFile,
                                  wallClockNow(), state.floor()));
  if (limits.issued) {
    if (Status kept = keepFloor(state, *limits.issued); !kept) {
      logPrintf(1, "ERR! Trust state not kept : {}\n",
                kept.error().context("signing time").message);
    }
  }
  return limits;
}

}  // namespace

ManifestTrust manifestTrust(const DeviceSettings& settings, const SocInfo& soc,
                            const FetchLines& lines, const FetchBounds& bounds) {
  return ManifestTrust{soc.BoardUrl, soc.BoardCode,
                       settings.Trustdir.empty() ? std::string(kTrustDirectory) : settings.Trustdir,
                       lines, bounds};
}

std::optional<ManifestLimits> acceptManifest(const ManifestTrust& trust,
                                             const std::string& manifestUrl,
                                             const std::string& body) {
  Result<std::optional<RootDocument>> built = builtRoot();
  Result<ManifestLimits> limits = ManifestLimits{};
  if (!built) {
    limits = built.error();
  } else if (built.value()) {
    limits = checkManifest(*built.value(), trust, manifestUrl, body);
  }
  if (!limits) {
    logPrintf(1, "ERR! Manifest refused : {}\n", limits.error().message);
    return std::nullopt;
  }
  return std::move(limits).value();
}

}  // namespace velto
