#include "http/curl_easy.hpp"

#include <cstdlib>

namespace velto {
namespace {

// libcurl's global state lives for the whole process; initialise it before the first handle.
CURLcode initialiseOnce() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

}  // namespace

Error curlError(CURLcode code) { return Error{curl_easy_strerror(code)}; }

Result<CurlEasy> makeCurlEasy() {
  if (const CURLcode code = initialiseOnce(); code != CURLE_OK) return curlError(code);
  CurlEasy handle(curl_easy_init());
  if (!handle) return Error{"curl_easy_init failed"};
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  return handle;
}

}  // namespace velto
