#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "download/content_digest.hpp"
#include "download/transfer_progress.hpp"
#include "http/transfer_request.hpp"
#include "util/error.hpp"

namespace velto {

// One try at bringing the file at destination up to the whole of url, and what it reports to.
struct ResumableFetch {
  const std::string& destination;
  const std::string& url;
  // A file announced, or growing, larger than this many bytes fails before a byte past it is
  // written.
  std::optional<std::uint64_t> maxSize;
  TransferProgress& progress;
  // Follows what the file holds: the part kept, read back when it does not already cover it,
  // then every byte written.
  ContentDigest& digest;
};

// Whether a failed try is worth another from the bytes on disk.
enum class FailureKind {
  kLasting,  // the answer or our own side says no: trying again changes nothing
  kPassing,  // the link broke or the server asked for patience
};

// How one try ended.
struct FetchOutcome {
  FetchOutcome() = default;
  explicit FetchOutcome(Status outcome, FailureKind failure = FailureKind::kLasting)
      : status(std::move(outcome)), kind(failure) {}

  Status status;
  FailureKind kind = FailureKind::kLasting;  // when status failed
  // The pause a Retry-After of the failing answer asks for, if it asked.
  std::optional<std::chrono::seconds> retryAfter;
  // Body bytes written by this try.
  std::uint64_t received = 0;
};

// Fetches url into the file at destination with the request, updating progress as bytes
// arrive. A regular file already there is first compared with what a HEAD request announces:
// a validator that differs from the one kept beside the file starts the file over; otherwise
// equal size counts as complete, larger fails, smaller is completed with a byte-range request
// (with If-Range carrying the kept validator) when the server accepts ranges and fetched whole
// otherwise. A whole file's validator is kept beside it before its first byte is written, and
// the one of a complete file is removed. An answer outside 2xx fails and leaves the destination
// untouched; a part that ends before the file does is kept and fails as a break that may pass,
// for the next try to go on after it. Meant to run on a thread of its own, with the request's URL
// and limits already set (downloadFile sets them once for all its tries).
FetchOutcome fetchResumable(TransferRequest& request, const ResumableFetch& fetch);

}  // namespace velto
