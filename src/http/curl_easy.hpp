#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace velto {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Sole owner of a libcurl easy handle.
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// A fresh easy handle with the settings every transfer of ours shares (no signals, so the
// handle can serve a background thread). Initialises libcurl once per process.
Result<CurlEasy> makeCurlEasy();

// The proxy named in capitals for the URL's scheme (HTTP_PROXY, HTTPS_PROXY), or null.
// libcurl reads only the lower-case http_proxy for plain http (a guard meant for CGI programs,
// where HTTP_PROXY can come from a request header), and the lower-case https_proxy before the
// capitals; the device's environment names them in capitals and those come first. Null leaves
// the choice to libcurl's own reading of the environment (NO_PROXY included).
const char* capitalProxyFor(std::string_view url);

// How long a transfer may wait, so that a stalled server cannot hold the device for ever. The
// programs choose the numbers for what they fetch.
struct TransferLimits {
  std::chrono::milliseconds connect;  // connecting gives up after this long
  std::chrono::seconds stall;         // a transfer that receives nothing for this long fails
  std::optional<std::chrono::milliseconds> whole;  // connecting, head and body; nothing: none
};

// The text of a libcurl result code.
Error curlError(CURLcode code);

}  // namespace velto
