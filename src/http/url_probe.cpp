#include "http/url_probe.hpp"

#include "http/curl_easy.hpp"

namespace velto {
namespace {

// Stops the transfer at the first body byte: the answer has arrived, the page is not wanted.
std::size_t stopAtBody(char* /*data*/, std::size_t /*size*/, std::size_t /*count*/, void* reached) {
  *static_cast<bool*>(reached) = true;
  return 0;
}

}  // namespace

Status probeUrl(const char* url, std::chrono::milliseconds limit) {
  Result<CurlEasy> easy = makeCurlEasy();
  if (!easy) return easy.error();
  CURL* handle = easy.value().get();
  bool bodyReached = false;
  curl_easy_setopt(handle, CURLOPT_URL, url);
  curl_easy_setopt(handle, CURLOPT_PROXY, capitalProxyFor(url));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, stopAtBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &bodyReached);
  Status performed = performTransfer(handle);
  if (bodyReached) return {};
  return performed;
}

}  // namespace velto
