#include "manifest/root_chain.hpp"

#include <optional>

#include <fmt/format.h>

namespace velto {
namespace {

// The stored root when it reads and its own root keys signed it.
std::optional<RootDocument> keptRoot(const TrustState& state) {
  Result<std::string> stored = state.storedRoot(kRootMaxBytes);
  if (!stored) return std::nullopt;
  Result<RootDocument> parsed = parseRootDocument(stored.value());
  if (!parsed || !checkRootSignatures(parsed.value())) return std::nullopt;
  return std::move(parsed).value();
}

// Keeps next as the stored root unless another run has kept one as new or newer meanwhile.
Status keepRoot(const TrustState& state, const RootDocument& next) {
  VELTO_TRY_ASSIGN(const TrustLock held, state.lock());
  if (const std::optional<RootDocument> kept = keptRoot(state);
      kept && kept->version >= next.version) {
    return {};
  }
  return state.storeRoot(next.bytes);
}

}  // namespace

std::string rootDocumentUrl(const std::string& boardUrl, std::uint64_t version) {
  const bool slash = !boardUrl.empty() && boardUrl.back() == '/';
  return fmt::format("{}{}root/{}.json", boardUrl, slash ? "" : "/", version);
}

RootDocument startingRoot(const RootDocument& built, const TrustState& state) {
  std::optional<RootDocument> kept = keptRoot(state);
  if (!kept || kept->version < built.version) return built;
  return std::move(*kept);
}

Result<RootDocument> walkRootChain(RootDocument trusted, const std::string& boardUrl,
                                   const TrustState& state, Result<HttpGetClient>& client,
                                   const FetchLines& lines, const FetchBounds& bounds,
                                   Error& keptFailure) {
  for (std::size_t accepted = 0;; ++accepted) {
    const std::uint64_t version = trusted.version + 1;
    const std::string url = rootDocumentUrl(boardUrl, version);
    FetchedManifest fetched = fetchRootDocument(client, url, lines, bounds, kRootMaxBytes);
    switch (fetched.outcome) {
      case FetchedManifest::Outcome::kNotFound:
        return trusted;
      case FetchedManifest::Outcome::kNoAnswer:
        return Error{fmt::format("root version {} could not be fetched: no answer for GET {}",
                                 version, url)};
      case FetchedManifest::Outcome::kBodyCut:
        return fetched.error.context(
            fmt::format("root version {} could not be fetched: GET {}", version, url));
      case FetchedManifest::Outcome::kBody:
        break;
    }
    // One more root than a run takes: the trusted one may have lost keys since, so nothing is
    // accepted under it until a later run has walked on.
    if (accepted == kRootStepsPerRun) {
      return Error{fmt::format(
          "the root chain goes on past version {}: more than {} new roots in one run; the next "
          "run goes on from there",
          trusted.version, kRootStepsPerRun)};
    }
    Result<RootDocument> next = acceptNextRoot(trusted, fetched.body);
    if (!next) {
      return Error{fmt::format("{} (GET {})", next.error().message, url)};
    }
    if (Status kept = keepRoot(state, next.value()); !kept) {
      keptFailure = kept.error().context(fmt::format("root version {} not kept", version));
    }
    trusted = std::move(next).value();
  }
}

}  // namespace velto
