#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "http/curl_easy.hpp"
#include "util/error.hpp"

namespace velto {

// POSTs JSON bodies to one URL over a handle kept for the life of the process, so connections
// and TLS sessions carry over from one request to the next. The server's certificate is
// verified against the system's trusted roots. Each request keeps within the limits.
class JsonPoster {
 public:
  static Result<JsonPoster> create(std::string url, const TransferLimits& limits);

  // One POST of body; the answer's status text (such as "200 OK") whatever its code, or the
  // error when no answer arrived. The answer's body is discarded.
  Result<std::string> post(std::string_view body);

 private:
  struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  // What libcurl writes into during a transfer; held on the heap so that its address, set on
  // the handle once, survives moves of the poster.
  struct Answer {
    std::string statusLine;
    std::array<char, CURL_ERROR_SIZE> detail{};
  };
  JsonPoster(CurlEasy easy, std::unique_ptr<curl_slist, HeaderListDeleter> headers, std::string url,
             std::unique_ptr<Answer> answer)
      : easy_(std::move(easy)),
        headers_(std::move(headers)),
        url_(std::move(url)),
        answer_(std::move(answer)) {}

  CurlEasy easy_;
  std::unique_ptr<curl_slist, HeaderListDeleter> headers_;
  std::string url_;
  std::unique_ptr<Answer> answer_;
};

}  // namespace velto
