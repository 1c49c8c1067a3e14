#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/curl_easy.hpp"
#include "http/status_line.hpp"
#include "http/tcp_liveness.hpp"
#include "http/transfer_limits.hpp"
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

// How many redirects one request follows before it fails.
inline constexpr long kMaxRedirects = 10;

// Whether a request follows the redirects it is answered with.
enum class Redirects { kFollow, kNone };

// The HTTP versions a request offers.
enum class HttpVersion {
  kHttp11,      // HTTP/1.1 only
  kOfferHttp2,  // HTTP/2 where TLS's ALPN agrees on it, HTTP/1.1 otherwise
};

// One libcurl easy handle, set up request by request through setters that report libcurl's
// refusal, and read back after (or, from a receiver, during) a transfer. Redirects are followed
// up to kMaxRedirects unless switched off; the proxy comes from the environment as for every
// transfer of ours. Runs on its own (perform()) or, with others at once, in a TransferMulti.
// Keeps the status of the latest answer and drops its body: all a HEAD or a post whose answer
// says nothing more needs.
class StatusReceiver final : public ResponseReceiver {
 public:
  void headLine(std::string_view line) override { status.take(line); }
  std::size_t body(std::string_view data) override { return data.size(); }

  StatusText status;
};

class TransferRequest {
 public:
  static Result<TransferRequest> create();

  // The URL, with the proxy named for its scheme.
  Status setUrl(const std::string& url);
  // The limits; the whole one as setWholeLimit sets it.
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
  // The next perform() sends a POST of body, which must stay valid until the transfer ends
  // (libcurl reads it in place).
  Status setPost(std::string_view body);
  // The request's own header fields ("Name: value"; "Name:" drops a field libcurl would add),
  // in place of the ones set before.
  Status setRequestHeaders(std::initializer_list<std::string_view> fields);
  Status setRedirects(Redirects redirects);
  // With kOfferHttp2, a request started beside others waits for a connection that may carry
  // it beside them (HTTP/2) rather than opening one more.
  Status setHttpVersion(HttpVersion version);
  // The receiver of every answer from now on; it must outlive the transfers.
  Status setReceiver(ResponseReceiver& receiver);

  // Replaces the limit on the whole transfer (connecting, head and body); nothing for none.
  Status setWholeLimit(std::optional<std::chrono::milliseconds> limit);
  // A pointer of the caller's own, kept with the request (libcurl's CURLOPT_PRIVATE), so that
  // whoever is told of a finished request finds what it belongs to.
  Status setPrivate(void* pointer);
  [[nodiscard]] void* privatePointer() const;

  // Runs the transfer; a failure carries libcurl's detailed text.
  Status perform();

  // A transfer run by someone else's loop (TransferMulti) instead of perform(): begin() gives
  // the handle to run, set up as perform() would; end() takes how it ended and gives the
  // outcome as perform() does.
  Result<CURL*> begin();
  Status end(CURLcode code);

  // libcurl's code for how the latest perform() ended, CURLE_OK before any.
  [[nodiscard]] CURLcode lastCode() const { return lastCode_; }
  // Whether the latest answer came over HTTP/2.
  [[nodiscard]] bool answeredOverHttp2() const;
  // The status code of the latest answer, 0 before any.
  [[nodiscard]] long status() const;
  // The body length the latest answer announces, if it announces one.
  [[nodiscard]] std::optional<std::uint64_t> announcedLength() const;
  // The value of the latest answer's header field name (the first of several), or nothing.
  // Within a receiver's callbacks, the answer whose head is arriving.
  [[nodiscard]] std::optional<std::string> header(const char* name) const;
  // Where the latest answer redirects to, as an absolute URL, whether or not it is followed.
  [[nodiscard]] std::optional<std::string> redirectUrl() const;
  // The modification time the latest answer gives, if asked for and given.
  [[nodiscard]] std::optional<std::time_t> fileTime() const;

 private:
  struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  using Detail = std::array<char, CURL_ERROR_SIZE>;

  explicit TransferRequest(CurlEasy easy)
      : easy_(std::move(easy)), detail_(std::make_unique<Detail>()) {}
  // The outcome of a transfer that ended with code: libcurl's detailed text when it left one.
  [[nodiscard]] Status outcome(CURLcode code) const;

  CurlEasy easy_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  // Where libcurl writes the detail of a failure while the request runs; on the heap so that
  // its address survives moves.
  std::unique_ptr<Detail> detail_;
  // Read by the socket callback; on the heap so that its address survives moves.
  std::unique_ptr<TcpLiveness> liveness_;
  CURLcode lastCode_ = CURLE_OK;
};

}  // namespace velto
