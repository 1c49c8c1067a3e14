#include "http/transfer_request.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace velto {
namespace {

Status checked(CURLcode code) {
  if (code == CURLE_OK) return {};
  return curlError(code).context("setting up the transfer");
}

std::size_t onHeadLine(char* data, std::size_t size, std::size_t count, void* receiver) {
  // The whole line is reported as taken whatever the receiver does with it, so only the count from
  // the body callback can stop a transfer.
  static_cast<ResponseReceiver*>(receiver)->headLine(std::string_view(data, size * count));
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* receiver) {
  return static_cast<ResponseReceiver*>(receiver)->body(std::string_view(data, size * count));
}

// Sets the liveness's user timeout on each connection's socket as libcurl opens it.
int onSocket(void* liveness, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto* wanted = static_cast<const TcpLiveness*>(liveness);
  const auto milliseconds = static_cast<unsigned int>(wanted->unacknowledged.count());
  // A socket that is not TCP (a proxy's Unix socket) refuses the option; it has no such path.
  (void)setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
  return CURL_SOCKOPT_OK;
}

}  // namespace

Result<TransferRequest> TransferRequest::create() {
  VELTO_TRY_ASSIGN(CurlEasy easy, makeCurlEasy());
  CURL* handle = easy.get();
  VELTO_TRY(checked(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L)));
  VELTO_TRY(checked(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects)));
  return TransferRequest(std::move(easy));
}

Status TransferRequest::setUrl(const std::string& url) {
  VELTO_TRY(checked(curl_easy_setopt(easy_.get(), CURLOPT_URL, url.c_str())));
  // Null leaves the choice to libcurl's own reading of the environment (NO_PROXY included).
  return checked(curl_easy_setopt(easy_.get(), CURLOPT_PROXY, capitalProxyFor(url)));
}

Status TransferRequest::setLimits(const TransferLimits& limits) {
  CURL* handle = easy_.get();
  for (const CURLcode code : {curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                                               static_cast<long>(limits.connect.count())),
                              curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L),
                              curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                                               static_cast<long>(limits.stall.count()))}) {
    if (code != CURLE_OK) return curlError(code).context("setting the transfer limits");
  }
  return setWholeLimit(limits.whole);
}

Status TransferRequest::setTcpLiveness(const TcpLiveness& liveness) {
  // Read by the socket callback, so it lives on the heap beside the handle.
  liveness_ = std::make_unique<TcpLiveness>(liveness);
  CURL* handle = easy_.get();
  const bool keepAlive = liveness.keepAliveIdle.count() > 0;
  for (const CURLcode code : {
           curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, onSocket),
           curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, liveness_.get()),
           curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, keepAlive ? 1L : 0L),
           curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE,
                            static_cast<long>(keepAlive ? liveness.keepAliveIdle.count() : 60)),
           curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL,
                            static_cast<long>(keepAlive ? liveness.keepAliveInterval.count() : 60)),
       }) {
    if (code != CURLE_OK) return curlError(code).context("setting the connection's liveness");
  }
  return {};
}

Status TransferRequest::setUserAgent(const std::string& agent) {
  return checked(curl_easy_setopt(easy_.get(), CURLOPT_USERAGENT, agent.c_str()));
}

Status TransferRequest::setFileTimeWanted() {
  return checked(curl_easy_setopt(easy_.get(), CURLOPT_FILETIME, 1L));
}

Status TransferRequest::setHead() {
  // A range left from an earlier GET would make the answer announce the part's length.
  VELTO_TRY(checked(curl_easy_setopt(easy_.get(), CURLOPT_RANGE, nullptr)));
  return checked(curl_easy_setopt(easy_.get(), CURLOPT_NOBODY, 1L));
}

Status TransferRequest::setGet(std::uint64_t offset) {
  CURL* handle = easy_.get();
  // This also clears the no-body option, so a GET after setHead() brings a body again.
  VELTO_TRY(checked(curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L)));
  // The handle remembers the last range, so a GET from the start has to remove it. An offset of
  // 500 sends "500-", from byte 500 to the end.
  if (offset == 0) return checked(curl_easy_setopt(handle, CURLOPT_RANGE, nullptr));
  const std::string range = fmt::format("{}-", offset);  // libcurl keeps a copy
  return checked(curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str()));
}

Status TransferRequest::setPost(std::string_view body) {
  CURL* handle = easy_.get();
  // POSTFIELDS, unlike COPYPOSTFIELDS, keeps the pointer; the size first, so that libcurl
  // never measures the body with strlen.
  VELTO_TRY(checked(
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()))));
  return checked(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data()));
}

Status TransferRequest::setRequestHeaders(std::initializer_list<std::string_view> fields) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const std::string_view field : fields) {
    const std::string text(field);  // libcurl copies each field
    curl_slist* longer = curl_slist_append(list.get(), text.c_str());
    if (longer == nullptr) return Error{"curl_slist_append failed"};
    (void)list.release();
    list.reset(longer);
  }
  VELTO_TRY(checked(curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, list.get())));
  headers_ = std::move(list);
  return {};
}

Status TransferRequest::setRedirects(Redirects redirects) {
  return checked(curl_easy_setopt(easy_.get(), CURLOPT_FOLLOWLOCATION,
                                  redirects == Redirects::kFollow ? 1L : 0L));
}

Status TransferRequest::setHttpVersion(HttpVersion version) {
  CURL* handle = easy_.get();
  const bool offer2 = version == HttpVersion::kOfferHttp2;
  VELTO_TRY(checked(curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                                     offer2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                            : static_cast<long>(CURL_HTTP_VERSION_1_1))));
  return checked(curl_easy_setopt(handle, CURLOPT_PIPEWAIT, offer2 ? 1L : 0L));
}

Status TransferRequest::outcome(CURLcode code) const {
  if (code == CURLE_OK) return {};
  return (*detail_)[0] != '\0' ? Error{detail_->data()} : curlError(code);
}

// libcurl keeps the receiver's address, not this object's, so moving the TransferRequest leaves
// the callbacks valid.
Status TransferRequest::setReceiver(ResponseReceiver& receiver) {
  CURL* handle = easy_.get();
  VELTO_TRY(checked(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeadLine)));
  VELTO_TRY(checked(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &receiver)));
  VELTO_TRY(checked(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody)));
  return checked(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &receiver));
}

Status TransferRequest::setWholeLimit(std::optional<std::chrono::milliseconds> limit) {
  // libcurl's 0 is no limit.
  return checked(curl_easy_setopt(easy_.get(), CURLOPT_TIMEOUT_MS,
                                  static_cast<long>(limit ? limit->count() : 0)));
}

Status TransferRequest::setPrivate(void* pointer) {
  return checked(curl_easy_setopt(easy_.get(), CURLOPT_PRIVATE, pointer));
}

void* TransferRequest::privatePointer() const {
  void* pointer = nullptr;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_PRIVATE, &pointer) != CURLE_OK) return nullptr;
  return pointer;
}

Result<CURL*> TransferRequest::begin() {
  VELTO_TRY(checked(curl_easy_setopt(easy_.get(), CURLOPT_ERRORBUFFER, detail_->data())));
  (*detail_)[0] = '\0';
  return easy_.get();
}

Status TransferRequest::end(CURLcode code) {
  lastCode_ = code;
  return outcome(code);
}

Status TransferRequest::perform() {
  VELTO_TRY_ASSIGN(CURL * handle, begin());
  return end(curl_easy_perform(handle));
}

bool TransferRequest::answeredOverHttp2() const {
  long version = CURL_HTTP_VERSION_NONE;
  curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_VERSION, &version);
  return version == CURL_HTTP_VERSION_2_0;
}

long TransferRequest::status() const {
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::optional<std::uint64_t> TransferRequest::announcedLength() const {
  // libcurl reports -1 for an unknown length; 0 is a real length and is returned.
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

std::optional<std::string> TransferRequest::header(const char* name) const {
  curl_header* field = nullptr;
  // Index 0 is the first field of that name, and request -1 is the last one in a redirect chain.
  // The value is copied below because libcurl owns the field and can overwrite it later.
  if (curl_easy_header(easy_.get(), name, 0, CURLH_HEADER, -1, &field) != CURLHE_OK) {
    return std::nullopt;
  }
  return std::string(field->value);
}

std::optional<std::string> TransferRequest::redirectUrl() const {
  char* url = nullptr;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &url) != CURLE_OK || url == nullptr)
    return std::nullopt;
  return std::string(url);
}

std::optional<std::time_t> TransferRequest::fileTime() const {
  curl_off_t modified = -1;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_FILETIME_T, &modified) != CURLE_OK || modified < 0) {
    return std::nullopt;
  }
  return static_cast<std::time_t>(modified);
}

}  // namespace velto
