#pragma once

#include <curl/curl.h>

#include <memory>

#include "device/error.hpp"

namespace velto {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Sole owner of a libcurl easy handle.
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// A fresh easy handle with the settings every transfer of ours shares (no signals, so the
// handle can serve a background thread). Initialises libcurl once per process.
Result<CurlEasy> makeCurlEasy();

// The text of a libcurl result code.
Error curlError(CURLcode code);

}  // namespace velto
