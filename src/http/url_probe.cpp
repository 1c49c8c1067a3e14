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
  VELTO_TRY_ASSIGN(TransferRequest request, TransferRequest::create());
  StopAtBody receiver;
  VELTO_TRY(request.setUrl(url));
  VELTO_TRY(request.setWholeLimit(limit));
  VELTO_TRY(request.setReceiver(receiver));
  Status performed = request.perform();
  if (receiver.reached) return {};
  return performed;
}

}  // namespace velto
