#include "http/url_probe.hpp"

#include "http/transfer_request.hpp"

namespace velto {
namespace {

// Stops the transfer at the first body byte: the answer has arrived, the page is not wanted.
class StopAtBody final : public ResponseReceiver {
 public:
  void headLine(std::string_view /*line*/) override {}
  std::size_t body(std::string_view /*data*/) override {
    reached = true;
    return 0;
  }
  bool reached = false;
};

}  // namespace

Status probeUrl(const char* url, std::chrono::milliseconds limit) {
  Result<TransferRequest> request = TransferRequest::create();
  if (!request) return request.error();
  StopAtBody receiver;
  VELTO_TRY(request.value().setUrl(url));
  VELTO_TRY(request.value().setWholeLimit(limit));
  VELTO_TRY(request.value().setReceiver(receiver));
  Status performed = request.value().perform();
  if (receiver.reached) return {};
  return performed;
}

}  // namespace velto
