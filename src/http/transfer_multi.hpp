#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "http/transfer_request.hpp"
#include "util/error.hpp"

namespace velto {

// Runs several TransferRequests at once over one libcurl multi handle, which keeps the
// connections (and TLS sessions) from one request to the next. Over HTTP/2 the requests share
// one connection; to an HTTP/1.1 server at most maxHostConnections are opened and further
// requests wait for one of them.
class TransferMulti {
 public:
  static Result<TransferMulti> create(long maxHostConnections);

  TransferMulti(TransferMulti&&) noexcept = default;
  TransferMulti& operator=(TransferMulti&&) noexcept = default;
  TransferMulti(const TransferMulti&) = delete;
  TransferMulti& operator=(const TransferMulti&) = delete;
  // Removes the requests still running, so that they may be freed in any order afterwards.
  ~TransferMulti();

  // Starts request, set up as for perform(). It must neither move nor end before it has been
  // reported done or cancelled. Its private pointer (TransferRequest::setPrivate) stays the
  // caller's.
  Status start(TransferRequest& request);
  // Stops a started request that has not been reported done; its connection is closed.
  void cancel(TransferRequest& request);

  // Lets the transfers run until at least one ends or wait has passed, and reports each that
  // ended, with its outcome as perform() gives it. Returns at once when none is running.
  Status run(std::chrono::milliseconds wait,
             const std::function<void(TransferRequest&, Status)>& done);

  // How many started requests have not been reported done or cancelled.
  [[nodiscard]] std::size_t running() const { return started_.size(); }

 private:
  struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };
  explicit TransferMulti(CURLM* multi) : multi_(multi) {}
  // Reports the transfers that ended; returns how many.
  std::size_t reportEnded(const std::function<void(TransferRequest&, Status)>& done);
  struct Started {
    CURL* handle;
    TransferRequest* request;
  };
  // Detaches the started request at it from the multi handle and from started_.
  void detach(std::vector<Started>::iterator it);

  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::vector<Started> started_;  // attached, not yet reported or cancelled
};

}  // namespace velto
