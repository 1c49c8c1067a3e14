#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "http/curl_easy.hpp"
#include "http/transfer_request.hpp"
#include "util/error.hpp"

namespace velto {

// What one GET brought back.
struct GetResponse {
  long status = 0;   // 0 when no response head arrived
  std::string body;  // kept only for status 200; other answers are dropped unread
  Status outcome;    // the transfer failed, before or after the response head
  // A status 200 answer whose body passed the client's bound: the transfer stopped there, the
  // body is dropped and outcome says "body larger than the <bound> bytes allowed".
  bool tooLarge = false;
  // The answer's Retry-After field value, when it had one.
  std::optional<std::string> retryAfter;
};

// A GET client whose one handle (and its connections) serves every request within limits.
// Redirects are followed up to kMaxRedirects, proxies come from the environment.
class HttpGetClient {
 public:
  // maxBody bounds the body of a status 200 answer: an announced length past it is refused
  // before the first byte is kept, and a body without one is cut at the first byte past it, so
  // an endless answer holds no more memory than the bound.
  static Result<HttpGetClient> create(const TransferLimits& limits, std::size_t maxBody);

  // One GET; wholeLimit, when given, replaces the client's limit for the whole request.
  GetResponse get(const std::string& url,
                  std::optional<std::chrono::milliseconds> wholeLimit = std::nullopt);

  // Replaces the bound of the next answers' bodies, so that documents of other sizes can share
  // the client's connections.
  void setMaxBody(std::size_t maxBody) { maxBody_ = maxBody; }

 private:
  HttpGetClient(TransferRequest request, const TransferLimits& limits, std::size_t maxBody)
      : request_(std::move(request)), limits_(limits), maxBody_(maxBody) {}
  // Sets up the next get() of url, its answers handed to receiver.
  Status prepare(const std::string& url, std::optional<std::chrono::milliseconds> wholeLimit,
                 ResponseReceiver& receiver);
  TransferRequest request_;
  TransferLimits limits_;
  std::size_t maxBody_;
};

}  // namespace velto
