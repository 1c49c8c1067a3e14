#include "http/transfer_multi.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace velto {
namespace {

Error multiError(CURLMcode code) { return Error{curl_multi_strerror(code)}; }

Status checked(CURLMcode code) {
  if (code == CURLM_OK) return {};
  return multiError(code).context("setting up the transfers");
}

}  // namespace

Result<TransferMulti> TransferMulti::create(long maxHostConnections) {
  // The easy handle's factory initialises libcurl for the process; a multi handle needs it too.
  if (Result<CurlEasy> probe = makeCurlEasy(); !probe) return probe.error();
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
  for (CURL* handle : started_) curl_multi_remove_handle(multi_.get(), handle);
}

void TransferMulti::detach(CURL* handle) {
  curl_multi_remove_handle(multi_.get(), handle);
  std::erase(started_, handle);
}

Status TransferMulti::start(TransferRequest& request) {
  CURL* handle = request.easy_.get();
  (*request.detail_)[0] = '\0';
  if (const CURLcode code = curl_easy_setopt(handle, CURLOPT_PRIVATE, &request); code != CURLE_OK)
    return curlError(code).context("setting up the transfer");
  if (const CURLcode code = curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, request.detail_->data());
      code != CURLE_OK) {
    return curlError(code).context("setting up the transfer");
  }
  if (const CURLMcode code = curl_multi_add_handle(multi_.get(), handle); code != CURLM_OK)
    return multiError(code).context("starting the transfer");
  started_.push_back(handle);
  return {};
}

void TransferMulti::cancel(TransferRequest& request) {
  CURL* handle = request.easy_.get();
  if (std::find(started_.begin(), started_.end(), handle) != started_.end()) detach(handle);
}

std::size_t TransferMulti::reportEnded(const std::function<void(TransferRequest&, Status)>& done) {
  std::size_t ended = 0;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* handle = message->easy_handle;
    const CURLcode code = message->data.result;
    void* owner = nullptr;
    curl_easy_getinfo(handle, CURLINFO_PRIVATE, &owner);
    detach(handle);
    ++ended;
    auto* request = static_cast<TransferRequest*>(owner);
    const Status outcome = request->outcome(code);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    done(*request, outcome);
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
