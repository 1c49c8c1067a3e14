#include "http/http_get.hpp"

namespace velto {
namespace {

constexpr long kMaxRedirects = 10;

struct Transfer {
  CURL* handle;
  std::string* body;
  bool refusedBody = false;
};

// Keeps the body of a 200 answer; stops the transfer at the first body byte of any other.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    transfer->refusedBody = true;
    return 0;
  }
  transfer->body->append(data, size * count);
  return size * count;
}

}  // namespace

Result<HttpGetClient> HttpGetClient::create(const TransferLimits& limits) {
  Result<CurlEasy> easy = makeCurlEasy();
  if (!easy) return easy.error();
  CURL* handle = easy.value().get();
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  applyLimits(handle, limits);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectBody);
  return HttpGetClient(std::move(easy.value()), limits);
}

GetResponse HttpGetClient::get(const std::string& url,
                               std::optional<std::chrono::milliseconds> wholeLimit) {
  CURL* handle = easy_.get();
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(wholeLimit.value_or(limits_.whole).count()));
  GetResponse response;
  Transfer transfer{handle, &response.body};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Null leaves the choice to libcurl's own reading of the environment (NO_PROXY included).
  curl_easy_setopt(handle, CURLOPT_PROXY, capitalProxyFor(url));
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  Status performed = performTransfer(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  // The body of an answer other than 200 is refused on purpose; that is no failure.
  if (!transfer.refusedBody) response.outcome = std::move(performed);
  if (response.status != 200) response.body.clear();
  return response;
}

}  // namespace velto
