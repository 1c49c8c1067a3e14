#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "http/curl_easy.hpp"
#include "util/error.hpp"

namespace velto {

// What one GET brought back.
struct GetResponse {
  long status = 0;   // 0 when no response head arrived
  std::string body;  // kept only for status 200; other answers are dropped unread
  Status outcome;    // the transfer failed, before or after the response head
};

// A GET client whose one handle (and its connections) serves every request within limits.
// Redirects are followed up to 10, proxies come from the environment.
class HttpGetClient {
 public:
  static Result<HttpGetClient> create(const TransferLimits& limits);

  // One GET; wholeLimit, when given, replaces the client's limit for the whole request.
  GetResponse get(const std::string& url,
                  std::optional<std::chrono::milliseconds> wholeLimit = std::nullopt);

 private:
  HttpGetClient(CurlEasy easy, const TransferLimits& limits)
      : easy_(std::move(easy)), limits_(limits) {}
  CurlEasy easy_;
  TransferLimits limits_;
};

}  // namespace velto
