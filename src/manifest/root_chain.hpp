#pragma once

#include <string>

#include "manifest/manifest_fetch.hpp"
#include "manifest/trust_state.hpp"
#include "release/root_document.hpp"
#include "util/error.hpp"

namespace velto {

// Where the root document of version `version` lies beside the board's manifests:
// <boardUrl>/root/<version>.json.
std::string rootDocumentUrl(const std::string& boardUrl, std::uint64_t version);

// The root the device trusts before it asks the update server: the stored one when it reads,
// its own root keys signed it and it is no older than built, else built. Never fails: a state
// that is missing or unreadable means built.
RootDocument startingRoot(const RootDocument& built, const TrustState& state);

// Walks the chain from trusted: fetches root/<N+1>.json, accepts it over N (acceptNextRoot),
// keeps it in state, and so on until the server answers 404, accepting at most kRootStepsPerRun.
// Returns the newest root. Fails, naming the version and the reason, when a next root cannot be
// fetched (no answer within the fetch's attempts or bounds, a body cut short or past
// kRootMaxBytes), is refused, or the chain goes on past the steps of one run (what was accepted
// stays kept, so the next run goes on from there). A root that cannot be kept is still used;
// keptFailure then tells why.
// Every fetch goes through client (see fetchRootDocument).
Result<RootDocument> walkRootChain(RootDocument trusted, const std::string& boardUrl,
                                   const TrustState& state, Result<HttpGetClient>& client,
                                   const FetchLines& lines, const FetchBounds& bounds,
                                   Error& keptFailure);

}  // namespace velto
