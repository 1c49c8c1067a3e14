#include "http/json_poster.hpp"

namespace velto {
namespace {


std::size_t discardBody(char* /*data*/, std::size_t size, std::size_t count, void* /*context*/) {
  return size * count;
}

// Keeps the status line of the latest response head: "HTTP/1.1 200 OK" gives "200 OK".
std::size_t keepStatusLine(char* data, std::size_t size, std::size_t count, void* context) {
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    std::string_view status = line.substr(std::min(line.find(' '), line.size()));
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    while (!status.empty() && (status.back() == '\n' || status.back() == '\r')) status.remove_suffix(1);
    *static_cast<std::string*>(context) = status;
  }
  return size * count;
}

}  // namespace

Result<JsonPoster> JsonPoster::create(std::string url) {
  Result<CurlEasy> easy = makeCurlEasy();
  if (!easy) return easy.error();
  // Only the content type; "Expect:" stops libcurl from adding its 100-continue handshake.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (headers != nullptr) headers = curl_slist_append(headers, "Expect:");
  if (headers == nullptr) return Error{"curl_slist_append failed"};
  JsonPoster poster(std::move(easy.value()), std::unique_ptr<curl_slist, HeaderListDeleter>(headers),
                    std::move(url));
  CURL* handle = poster.easy_.get();
  curl_easy_setopt(handle, CURLOPT_URL, poster.url_.c_str());
  curl_easy_setopt(handle, CURLOPT_PROXY, capitalProxyFor(poster.url_));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, poster.headers_.get());
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  applyStallLimits(handle);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, keepStatusLine);
  return poster;
}

Result<std::string> JsonPoster::post(std::string_view body) {
  CURL* handle = easy_.get();
  statusLine_.clear();
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &statusLine_);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  Error failure;
  const CURLcode code = performTransfer(handle, failure);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // An answer counts once its head has arrived, even if its body then failed.
  if (status != 0 && !statusLine_.empty()) return statusLine_;
  if (code != CURLE_OK) return failure;
  return Error{"no response"};
}

}  // namespace velto
