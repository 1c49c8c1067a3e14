// Posts journal bodies one after another over one kept-alive HTTPS connection, as fast as the
// server answers: the ceiling the forwarder's upload rate is measured against.
//
//   post_ceiling URL BODIES
//
// BODIES holds one body per line; all of them are in memory before the first request. The
// options match the forwarder's upload (HTTP/1.1, JSON content type, no 100-continue), so the
// two runs differ only in what the forwarder does around each request. Prints one JSON line:
// posts, failed, connections, seconds, cpu_seconds.

#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

std::size_t discardBody(char* /*data*/, std::size_t size, std::size_t count, void* /*context*/) {
  return size * count;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<std::string> readBodies(const char* path) {
  std::vector<std::string> bodies;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) bodies.push_back(std::move(line));
  }
  return bodies;
}

[[gnu::noinline]] int postAll(const char* url, const std::vector<std::string>& bodies) {
  Easy easy(curl_easy_init());
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  if (list != nullptr) list = curl_slist_append(list, "Expect:");
  HeaderList headers(list);
  if (!easy || !headers) {
    std::fprintf(stderr, "post_ceiling: cannot make a libcurl handle\n");
    return 1;
  }
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, url);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardBody);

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
