#pragma once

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

// A GET client whose one handle (and its connections) serves every request. Redirects are
// followed up to 10, proxies come from the environment. Connecting gives up after 30 seconds,
// and a request that receives nothing for 60 seconds fails, so a stalled server cannot hold
// the device for ever.
class HttpGetClient {
 public:
  static Result<HttpGetClient> create();

  GetResponse get(const std::string& url);

 private:
  explicit HttpGetClient(CurlEasy easy) : easy_(std::move(easy)) {}
  CurlEasy easy_;
};

}  // namespace velto
