#include "http/transfer_multi.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace velto {
namespace {

Error multiError(CURLMcode code) { return Error{curl_multi_strerror(code)}; }

Status checked(CURLMcode code) {
  if (code == CURLM_OK) return {};
  return multiError(code).context("setting up the transfers");
}

}  // namespace

Result<TransferMulti> TransferMulti::create(long maxHostConnections) {
  VELTO_TRY(initialiseCurl());
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return Error{"curl_multi_init failed"};
  TransferMulti owner(multi);
  VELTO_TRY(checked(curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX)));
  VELTO_TRY(checked(curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxHostConnections)));
  return owner;
}

TransferMulti::~TransferMulti() {
  if (!multi_) return;
  // libcurl wants every easy handle detached before the multi handle goes.
  for (const Started& each : started_) curl_multi_remove_handle(multi_.get(), each.handle);
}

void TransferMulti::detach(std::vector<Started>::iterator it) {
  curl_multi_remove_handle(multi_.get(), it->handle);
  started_.erase(it);
}

Status TransferMulti::start(TransferRequest& request) {
  VELTO_TRY_ASSIGN(CURL * handle, request.begin());
  if (const CURLMcode code = curl_multi_add_handle(multi_.get(), handle); code != CURLM_OK)
    return multiError(code).context("starting the transfer");
  started_.push_back({handle, &request});
  return {};
}

void TransferMulti::cancel(TransferRequest& request) {
  const auto it = std::find_if(started_.begin(), started_.end(),
                               [&](const Started& each) { return each.request == &request; });
  if (it != started_.end()) detach(it);
}

std::size_t TransferMulti::reportEnded(const std::function<void(TransferRequest&, Status)>& done) {
  std::size_t ended = 0;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto it = std::find_if(started_.begin(), started_.end(), [&](const Started& each) {
      return each.handle == message->easy_handle;
    });
    if (it == started_.end()) continue;
    TransferRequest& request = *it->request;
    const CURLcode code = message->data.result;
    detach(it);
    ++ended;
    done(request, request.end(code));
  }
  return ended;
}

Status TransferMulti::run(std::chrono::milliseconds wait,
                          const std::function<void(TransferRequest&, Status)>& done) {
  if (started_.empty()) return {};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int active = 0;
    if (const CURLMcode code = curl_multi_perform(multi_.get(), &active); code != CURLM_OK)
      return multiError(code).context("running the transfers");
    if (reportEnded(done) > 0 || started_.empty()) return {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    if (const CURLMcode code =
            curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(left.count()), nullptr);
        code != CURLM_OK) {
      return multiError(code).context("waiting for the transfers");
    }
  }
}

}  // namespace velto
