#include "http/curl_easy.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace velto {
const char* capitalProxyFor(std::string_view url) {
  const char* name = nullptr;
  if (startsWithIgnoringAsciiCase(url, "http://")) name = "HTTP_PROXY";
  if (startsWithIgnoringAsciiCase(url, "https://")) name = "HTTPS_PROXY";
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  // An empty variable counts as unset: an empty CURLOPT_PROXY string would switch proxies off
  // altogether.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

Error curlError(CURLcode code) { return Error{curl_easy_strerror(code)}; }

Status initialiseCurl() {
  // libcurl's global state lives for the whole process.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return curlError(code).context("initialising libcurl");
  return {};
}

Result<CurlEasy> makeCurlEasy() {
  VELTO_TRY(initialiseCurl());
  CurlEasy handle(curl_easy_init());
  if (!handle) return Error{"curl_easy_init failed"};
  if (const CURLcode code = curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
      code != CURLE_OK) {
    return curlError(code).context("setting up the transfer");
  }
  return handle;
}

}  // namespace velto
