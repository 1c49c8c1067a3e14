#include "http/json_poster.hpp"

#include "http/status_line.hpp"

namespace velto {
namespace {

std::size_t discardBody(char* /*data*/, std::size_t size, std::size_t count, void* /*context*/) {
  return size * count;
}

// Keeps the status line of the latest response head: "HTTP/1.1 200 OK" gives "200 OK".
std::size_t keepStatusLine(char* data, std::size_t size, std::size_t count, void* context) {
  if (const auto status = statusOfStatusLine(std::string_view(data, size * count))) {
    *static_cast<std::string*>(context) = *status;
  }
  return size * count;
}

}  // namespace

Result<JsonPoster> JsonPoster::create(std::string url, const TransferLimits& limits) {
  Result<CurlEasy> easy = makeCurlEasy();
  if (!easy) return easy.error();
  // Only the content type; "Expect:" stops libcurl from adding its 100-continue handshake.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (headers != nullptr) headers = curl_slist_append(headers, "Expect:");
  if (headers == nullptr) return Error{"curl_slist_append failed"};
  JsonPoster poster(std::move(easy.value()),
                    std::unique_ptr<curl_slist, HeaderListDeleter>(headers), std::move(url),
                    std::make_unique<Answer>());
  // Everything but the body is set here once; a post sets only the body.
  CURL* handle = poster.easy_.get();
  curl_easy_setopt(handle, CURLOPT_URL, poster.url_.c_str());
  curl_easy_setopt(handle, CURLOPT_PROXY, capitalProxyFor(poster.url_));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, poster.headers_.get());
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  VELTO_TRY(applyLimits(handle, limits));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, keepStatusLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &poster.answer_->statusLine);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, poster.answer_->detail.data());
  return poster;
}

Result<std::string> JsonPoster::post(std::string_view body) {
  CURL* handle = easy_.get();
  Answer& answer = *answer_;
  answer.statusLine.clear();
  answer.detail[0] = '\0';
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // An answer counts once its head has arrived, even if its body then failed.
  if (status != 0 && !answer.statusLine.empty()) return answer.statusLine;
  if (code != CURLE_OK)
    return answer.detail[0] != '\0' ? Error{answer.detail.data()} : curlError(code);
  return Error{"no response"};
}

}  // namespace velto
