#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "download/content_digest.hpp"
#include "download/transfer_progress.hpp"
#include "http/curl_easy.hpp"
#include "http/transfer_request.hpp"
#include "util/error.hpp"

namespace velto {

// Fetches url into the file at destination with the request, updating progress as bytes
// arrive. A regular file already there is first compared with the size a HEAD request
// announces: equal counts as complete, larger fails, smaller is completed with a byte-range
// request when the server accepts ranges and fetched whole otherwise. An answer outside 2xx
// fails and leaves the destination untouched. With maxSize, a whole file announced larger, or
// a body that would make the file larger, fails without writing past maxSize bytes. digest
// follows what the file holds: the part kept, read back once, then every byte written. Meant to
// run on a thread of its own.
Status fetchResumable(TransferRequest& request, const std::string& destination,
                      const std::string& url, const TransferLimits& limits,
                      std::optional<std::uint64_t> maxSize, TransferProgress& progress,
                      ContentDigest& digest);

}  // namespace velto
