#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/curl_easy.hpp"
#include "http/tcp_liveness.hpp"
#include "util/error.hpp"

namespace velto {

// What a transfer hands its answer to while it arrives.
class ResponseReceiver {
 public:
  ResponseReceiver() = default;
  ResponseReceiver(const ResponseReceiver&) = delete;
  ResponseReceiver& operator=(const ResponseReceiver&) = delete;
  virtual ~ResponseReceiver() = default;

  // Each line of each response head, its line end included; a line holding only the line end
  // ends a head. After a redirect the next answer's head follows.
  virtual void headLine(std::string_view line) = 0;
  // Body bytes as they arrive; taking fewer than offered stops the transfer.
  virtual std::size_t body(std::string_view data) = 0;
};

// One libcurl easy handle, set up request by request through setters that report libcurl's
// refusal, and read back after (or, from a receiver, during) a transfer. Redirects are followed
// up to 10; the proxy comes from the environment as for every transfer of ours.
class TransferRequest {
 public:
  static Result<TransferRequest> create();

  // The URL, with the proxy named for its scheme.
  Status setUrl(const std::string& url);
  Status setLimits(const TransferLimits& limits);
  // How a connection whose packets vanish is found (the request keeps its own copy).
  Status setTcpLiveness(const TcpLiveness& liveness);
  Status setUserAgent(const std::string& agent);
  // Asks the server for the file's modification time, which fileTime() then gives.
  Status setFileTimeWanted();
  // The next perform() sends a HEAD, without a range.
  Status setHead();
  // The next perform() sends a GET, asking for the bytes from offset on when it is not 0.
  Status setGet(std::uint64_t offset);
  // The next GETs send "If-Range: <validator>" (an entity tag or an HTTP date), so that a
  // server whose file has changed answers with the whole new file; nothing sends none.
  Status setIfRange(const std::optional<std::string>& validator);
  // The receiver of every answer from now on; it must outlive the transfers.
  Status setReceiver(ResponseReceiver& receiver);

  // Runs the transfer; a failure carries libcurl's detailed text.
  Status perform();

  // libcurl's code for how the latest perform() ended, CURLE_OK before any.
  [[nodiscard]] CURLcode lastCode() const { return lastCode_; }
  // The status code of the latest answer, 0 before any.
  [[nodiscard]] long status() const;
  // The body length the latest answer announces, if it announces one.
  [[nodiscard]] std::optional<std::uint64_t> announcedLength() const;
  // The value of the latest answer's header field name (the first of several), or nothing.
  // Within a receiver's callbacks, the answer whose head is arriving.
  [[nodiscard]] std::optional<std::string> header(const char* name) const;
  // The modification time the latest answer gives, if asked for and given.
  [[nodiscard]] std::optional<std::time_t> fileTime() const;

 private:
  explicit TransferRequest(CurlEasy easy) : easy_(std::move(easy)) {}
  CurlEasy easy_;
  // Read by the socket callback; on the heap so that its address survives moves.
  std::unique_ptr<TcpLiveness> liveness_;
  struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  // The extra request header fields; libcurl reads them during each transfer.
  std::unique_ptr<curl_slist, HeaderListDeleter> headers_;
  CURLcode lastCode_ = CURLE_OK;
};

}  // namespace velto
