// What the benchmark's two references share: one libcurl handle posting JSON bodies over a
// kept-alive HTTP/1.1 connection, the bodies read from a file, and the process's CPU time.
#pragma once

#include <curl/curl.h>
#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace velto::bench {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

inline std::size_t discardBody(char* /*data*/, std::size_t size, std::size_t count,
                               void* /*context*/) {
  return size * count;
}

// A handle and its header list that post to `url` with the forwarder's request options (JSON
// content type, no 100-continue, no signals) over HTTP/1.1, the response body discarded; the
// caller sets each body. Both empty when libcurl could not make them.
struct JsonPoster {
  Easy easy;
  HeaderList headers;
};

inline JsonPoster makeJsonPoster(const char* url) {
  JsonPoster poster{Easy(curl_easy_init()), nullptr};
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  if (list != nullptr) list = curl_slist_append(list, "Expect:");
  poster.headers.reset(list);
  if (!poster.easy || !poster.headers) return {};
  CURL* handle = poster.easy.get();
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_URL, url);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, poster.headers.get());
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardBody);
  return poster;
}

// User and system CPU seconds of this process so far.
inline double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The file's non-empty lines, one body each.
inline std::vector<std::string> readBodies(const char* path) {
  std::vector<std::string> bodies;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) bodies.push_back(std::move(line));
  }
  return bodies;
}

}  // namespace velto::bench
