#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/tcp_liveness.hpp"
#include "http/transfer_limits.hpp"
#include "util/error.hpp"

namespace velto {

// What a download reports while it runs, always on the thread that called downloadFile.
class DownloadEvents {
 public:
  virtual ~DownloadEvents() = default;
  // The transfer of url is about to start.
  virtual void started(const std::string& url) = 0;
  // Every 500 ms while a transfer runs: the bytes at the destination so far and their
  // share of the whole file in percent (0 while the size is unknown).
  virtual void progressed(std::uint64_t complete, double percent) = 0;
  // A try broke for a reason that may pass; the next one starts from the kept bytes at the
  // destination after pause.
  virtual void interrupted(const Error& reason, std::uint64_t kept,
                           std::chrono::milliseconds pause) = 0;
  // Waits out the pause before the next try. A failure ends the download with it.
  virtual Status waitOut(std::chrono::milliseconds pause) = 0;
};

// How long a download keeps trying after a try breaks for a reason that may pass (the link
// broke, the stall limit, an answer 408, 429, 502, 503 or 504). The pauses grow from
// firstPause, doubling up to longestPause, each drawn over its whole span; a Retry-After makes
// a pause at least as long as it asks.
struct RetryPolicy {
  // A try that breaks once no new byte has come for this long (since the download began, or
  // since the last try that brought bytes ended) ends the download: a bound in time rather
  // than in tries, so that an outage of fast failures (refused, reset, a name that does not
  // resolve) is waited out as long as one of slow ones.
  std::chrono::milliseconds withoutProgress{600'000};
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds longestPause{60'000};
  // A try that brought at least this many new bytes is followed by the next at once: the link
  // was working, and a server that cuts an answer every few bytes still meets the pauses.
  std::uint64_t quickRetryAfter = 64 * 1024;
  // No try starts once the download as a whole would last longer than this; nothing: no bound.
  std::optional<std::chrono::milliseconds> wholeDownload;
};

// One download: the URL, where it goes and the rules it keeps.
struct DownloadRequest {
  std::string destination;
  std::string url;
  TransferLimits limits;
  // Nothing: the first try that breaks ends the download.
  std::optional<RetryPolicy> retry;
  // How a connection whose packets vanish is found; nothing keeps libcurl's defaults.
  std::optional<TcpLiveness> liveness;
  // A file announced, or growing, larger than this many bytes fails as soon as that shows,
  // before a byte past it is written.
  std::optional<std::uint64_t> maxSize;
};

// A file downloadFile has completed.
struct DownloadedFile {
  // The SHA-256 of the file's whole content as 64 lowercase hexadecimal digits, computed while
  // the bytes arrived (a kept part read back first), or why it could not be: the errors of
  // generateFileHash.
  Result<std::string> sha256;
};

// Fetches the request's URL into the file at its destination, resuming a partial file the
// server can complete. Each try runs on a background thread within the limits while this thread
// reports progress every 500 ms; a try that breaks for a reason that may pass is followed by
// another from the bytes on disk, as the retry policy allows. What was written stays for the
// next call when it fails.
Result<DownloadedFile> downloadFile(const DownloadRequest& request, DownloadEvents& events);

}  // namespace velto
