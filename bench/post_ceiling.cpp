// Posts journal bodies one after another over one kept-alive HTTPS connection, as fast as the
// server answers: the ceiling the forwarder's upload rate is measured against.
//
//   post_ceiling URL BODIES
//
// BODIES holds one body per line; all of them are in memory before the first request. The
// request options are the forwarder's (JSON content type, no 100-continue), over HTTP/1.1 as
// the rate rows' endpoint speaks it, so the two runs differ only in what the forwarder does
// around each request. Prints one JSON line:
// posts, failed, connections, seconds, cpu_seconds.

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "json_post.hpp"

namespace {

using velto::bench::cpuSeconds;
using velto::bench::readBodies;

[[gnu::noinline]] int postAll(const char* url, const std::vector<std::string>& bodies) {
  const velto::bench::JsonPoster poster = velto::bench::makeJsonPoster(url);
  if (!poster.easy) {
    std::fprintf(stderr, "post_ceiling: cannot make a libcurl handle\n");
    return 1;
  }
  CURL* handle = poster.easy.get();

  long connections = 0;
  std::size_t failed = 0;
  const double cpuStart = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& body : bodies) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    long opened = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &opened);
    connections += opened;
    if (code != CURLE_OK || status != 200) {
      if (failed == 0) {
        std::fprintf(stderr, "post_ceiling: first failed post: %s, status %ld\n",
                     curl_easy_strerror(code), status);
      }
      ++failed;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double cpu = cpuSeconds() - cpuStart;
  std::printf(
      "{\"posts\": %zu, \"failed\": %zu, \"connections\": %ld, \"seconds\": %.6f, "
      "\"cpu_seconds\": %.6f}\n",
      bodies.size(), failed, connections, elapsed.count(), cpu);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: post_ceiling URL BODIES\n");
    return 2;
  }
  const std::vector<std::string> bodies = readBodies(argv[2]);
  if (bodies.empty()) {
    std::fprintf(stderr, "post_ceiling: no bodies in %s\n", argv[2]);
    return 1;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "post_ceiling: curl_global_init failed\n");
    return 1;
  }
  const int status = postAll(argv[1], bodies);
  curl_global_cleanup();
  return status;
}
