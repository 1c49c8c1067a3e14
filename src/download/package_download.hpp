#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/curl_easy.hpp"
#include "util/error.hpp"

namespace velto {

// What a download reports while it runs, always on the thread that called downloadFile.
class DownloadEvents {
 public:
  virtual ~DownloadEvents() = default;
  // The transfer of url is about to start.
  virtual void started(const std::string& url) = 0;
  // Every 500 ms while the transfer runs: the bytes at the destination so far and their
  // share of the whole file in percent (0 while the size is unknown).
  virtual void progressed(std::uint64_t complete, double percent) = 0;
};

// A file downloadFile has completed.
struct DownloadedFile {
  // The SHA-256 of the file's whole content as 64 lowercase hexadecimal digits, computed while
  // the bytes arrived (a kept part read back first), or why it could not be: the errors of
  // generateFileHash.
  Result<std::string> sha256;
};

// Fetches url into the file at destination, resuming a partial file the server can complete.
// The transfer runs on a background thread within limits while this thread reports progress
// every 500 ms. With maxSize, a file that is announced or grows larger than maxSize bytes fails
// as soon as that shows, before a byte past it is written. What was written stays for the next
// call when it fails.
Result<DownloadedFile> downloadFile(const std::string& destination, const std::string& url,
                                    const TransferLimits& limits, DownloadEvents& events,
                                    std::optional<std::uint64_t> maxSize = std::nullopt);

}  // namespace velto
