#include "http/curl_easy.hpp"

#include <array>
#include <cstdlib>

#include "util/text.hpp"

namespace velto {
namespace {

// libcurl's global state lives for the whole process; initialise it before the first handle.
CURLcode initialiseOnce() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

}  // namespace

const char* capitalProxyFor(std::string_view url) {
  const char* name = nullptr;
  if (startsWithIgnoringAsciiCase(url, "http://")) name = "HTTP_PROXY";
  if (startsWithIgnoringAsciiCase(url, "https://")) name = "HTTPS_PROXY";
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  return value != nullptr && *value != '\0' ? value : nullptr;
}

Error curlError(CURLcode code) { return Error{curl_easy_strerror(code)}; }

Status applyLimits(CURL* handle, const TransferLimits& limits) {
  for (const CURLcode code :
       {curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(limits.connect.count())),
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L),
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count())),
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.whole.count()))}) {
    if (code != CURLE_OK) return curlError(code).context("setting the transfer limits");
  }
  return {};
}

Status performTransfer(CURL* handle) {
  std::array<char, CURL_ERROR_SIZE> detail{};
  if (const CURLcode set = curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail.data());
      set != CURLE_OK) {
    return curlError(set).context("setting up the transfer");
  }
  const CURLcode code = curl_easy_perform(handle);
  // Taking a buffer back cannot fail; the handle must not keep this one's address.
  (void)curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  if (code == CURLE_OK) return {};
  return detail[0] != '\0' ? Error{detail.data()} : curlError(code);
}

Result<CurlEasy> makeCurlEasy() {
  if (const CURLcode code = initialiseOnce(); code != CURLE_OK) return curlError(code);
  CurlEasy handle(curl_easy_init());
  if (!handle) return Error{"curl_easy_init failed"};
  if (const CURLcode code = curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
      code != CURLE_OK) {
    return curlError(code).context("setting up the transfer");
  }
  return handle;
}

}  // namespace velto
