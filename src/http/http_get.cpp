#include "http/http_get.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace velto {
namespace {

constexpr long kMaxRedirects = 10;

struct Transfer {
  CURL* handle;
  std::string* body;
  std::size_t maxBody;
  bool refusedBody = false;
  bool tooLarge = false;
};

// Whether the body of the answer at hand, announced or received so far plus length more bytes,
// passes the bound. libcurl's own CURLOPT_MAXFILESIZE is not used: it judges the announced
// length of every answer, so a 404 page longer than a signature would read as a size error.
bool pastBound(const Transfer& transfer, std::size_t length) {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
          CURLE_OK &&
      announced > 0 && static_cast<std::uint64_t>(announced) > transfer.maxBody) {
    return true;
  }
  return length > transfer.maxBody - transfer.body->size();
}

// Keeps the body of a 200 answer up to the bound; stops the transfer at the first body byte of
// any other answer, and at the first byte past the bound.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    transfer->refusedBody = true;
    return 0;
  }
  const std::size_t length = size * count;
  if (pastBound(*transfer, length)) {
    transfer->tooLarge = true;
    return 0;
  }
  transfer->body->append(data, length);
  return length;
}

}  // namespace

Result<HttpGetClient> HttpGetClient::create(const TransferLimits& limits, std::size_t maxBody) {
  Result<CurlEasy> easy = makeCurlEasy();
  if (!easy) return easy.error();
  CURL* handle = easy.value().get();
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  VELTO_TRY(applyLimits(handle, limits));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectBody);
  return HttpGetClient(std::move(easy.value()), limits, maxBody);
}

GetResponse HttpGetClient::get(const std::string& url,
                               std::optional<std::chrono::milliseconds> wholeLimit) {
  CURL* handle = easy_.get();
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(wholeLimit.value_or(limits_.whole).count()));
  GetResponse response;
  Transfer transfer{handle, &response.body, maxBody_};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Null leaves the choice to libcurl's own reading of the environment (NO_PROXY included).
  curl_easy_setopt(handle, CURLOPT_PROXY, capitalProxyFor(url));
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  Status performed = performTransfer(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  // The body of an answer other than 200 is refused on purpose; that is no failure.
  if (transfer.tooLarge) {
    response.tooLarge = true;
    response.outcome = Error{fmt::format("body larger than the {} bytes allowed", maxBody_)};
  } else if (!transfer.refusedBody) {
    response.outcome = std::move(performed);
  }
  if (response.status != 200 || response.tooLarge) response.body.clear();
  return response;
}

}  // namespace velto
