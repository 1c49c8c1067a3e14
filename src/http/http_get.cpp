#include "http/http_get.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace velto {
namespace {

// Keeps the body of a 200 answer up to the bound; stops the transfer at the first body byte of
// any other answer, and at the first byte past the bound.
class BoundedBody final : public ResponseReceiver {
 public:
  BoundedBody(const TransferRequest& request, std::string& body, std::size_t maxBody)
      : request_(request), body_(body), maxBody_(maxBody) {}

  void headLine(std::string_view /*line*/) override {}
  std::size_t body(std::string_view data) override {
    if (request_.status() != 200) {
      refusedBody = true;
      return 0;
    }
    if (pastBound(data.size())) {
      tooLarge = true;
      return 0;
    }
    body_.append(data);
    return data.size();
  }

  bool refusedBody = false;
  bool tooLarge = false;

 private:
  // Whether the body of the answer at hand, announced or received so far plus length more
  // bytes, passes the bound. libcurl's own CURLOPT_MAXFILESIZE is not used: it judges the
  // announced length of every answer, so a 404 page longer than a signature would read as a
  // size error.
  [[nodiscard]] bool pastBound(std::size_t length) const {
    const std::optional<std::uint64_t> announced = request_.announcedLength();
    if (announced && *announced > maxBody_) return true;
    return length > maxBody_ - body_.size();
  }

  const TransferRequest& request_;
  std::string& body_;
  std::size_t maxBody_;
};

}  // namespace

Result<HttpGetClient> HttpGetClient::create(const TransferLimits& limits, std::size_t maxBody) {
  VELTO_TRY_ASSIGN(TransferRequest request, TransferRequest::create());
  VELTO_TRY(request.setLimits(limits));
  return HttpGetClient(std::move(request), limits, maxBody);
}

Status HttpGetClient::prepare(const std::string& url,
                              std::optional<std::chrono::milliseconds> wholeLimit,
                              ResponseReceiver& receiver) {
  VELTO_TRY(request_.setWholeLimit(wholeLimit));
  VELTO_TRY(request_.setUrl(url));
  return request_.setReceiver(receiver);
}

GetResponse HttpGetClient::get(const std::string& url,
                               std::optional<std::chrono::milliseconds> wholeLimit) {
  GetResponse response;
  BoundedBody receiver(request_, response.body, maxBody_);
  if (Status set = prepare(url, wholeLimit ? wholeLimit : limits_.whole, receiver); !set) {
    response.outcome = std::move(set);
    return response;
  }
  Status performed = request_.perform();
  response.status = request_.status();
  response.retryAfter = request_.header("Retry-After");
  // The body of an answer other than 200 is refused on purpose; that is no failure.
  if (receiver.tooLarge) {
    response.tooLarge = true;
    response.outcome = Error{fmt::format("body larger than the {} bytes allowed", maxBody_)};
  } else if (!receiver.refusedBody) {
    response.outcome = std::move(performed);
  }
  if (response.status != 200 || response.tooLarge) response.body.clear();
  return response;
}

}  // namespace velto
