#include "http/curl_easy.hpp"

#include <cstdlib>

namespace velto {
namespace {

// libcurl's global state lives for the whole process; initialise it before the first handle.
CURLcode initialiseOnce() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

bool hasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

const char* capitalProxyFor(std::string_view url) {
  const char* name = nullptr;
  if (hasScheme(url, "http://")) name = "HTTP_PROXY";
  if (hasScheme(url, "https://")) name = "HTTPS_PROXY";
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  return value != nullptr && *value != '\0' ? value : nullptr;
}

Error curlError(CURLcode code) { return Error{curl_easy_strerror(code)}; }

Result<CurlEasy> makeCurlEasy() {
  if (const CURLcode code = initialiseOnce(); code != CURLE_OK) return curlError(code);
  CurlEasy handle(curl_easy_init());
  if (!handle) return Error{"curl_easy_init failed"};
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  return handle;
}

}  // namespace velto
