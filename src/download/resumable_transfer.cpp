#include "download/resumable_transfer.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "download/destination_file.hpp"
#include "http/status_line.hpp"
#include "util/text.hpp"

namespace velto {
namespace {

constexpr long kMaxRedirects = 10;
constexpr const char* kUserAgent = "velto-download/1";

bool isSuccess(long status) { return status >= 200 && status < 300; }

// What the transfer needs from a response head. A status line starts it afresh, so after
// redirects it describes the last answer.
struct ResponseHead {
  std::string status;  // code and reason as the status line gives them, e.g. "404 Not Found"
  bool acceptsByteRanges = false;
  std::string contentRange;  // as the answer gives it, e.g. "bytes 100-999/1000"

  void take(std::string_view line) {
    if (const auto statusText = statusOfStatusLine(line)) {
      status = *statusText;
      acceptsByteRanges = false;
      contentRange.clear();
      return;
    }
    const std::string_view::size_type colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = trimSpace(line.substr(0, colon));
    const std::string_view value = trimSpace(line.substr(colon + 1));
    if (equalsIgnoringAsciiCase(name, "Accept-Ranges")) {
      acceptsByteRanges = equalsIgnoringAsciiCase(value, "bytes");
    } else if (equalsIgnoringAsciiCase(name, "Content-Range")) {
      contentRange = value;
    }
  }

  // The first byte of the part a 206 answer carries, or nothing when its Content-Range names
  // none ("bytes START-END/TOTAL").
  [[nodiscard]] std::optional<std::uint64_t> rangeStart() const {
    std::string_view range = contentRange;
    if (!range.starts_with("bytes ")) return std::nullopt;
    range.remove_prefix(6);
    std::uint64_t start = 0;
    const auto [end, error] = std::from_chars(range.data(), range.data() + range.size(), start);
    if (error != std::errc() || end == range.data() || end == range.data() + range.size() ||
        *end != '-') {
      return std::nullopt;
    }
    return start;
  }
};

long responseCode(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The body length the last answer announces, if it announces one.
std::optional<std::uint64_t> announcedLength(CURL* handle) {
  curl_off_t length = -1;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

Error statusError(std::string_view method, const std::string& url, long status,
                  const ResponseHead& head) {
  return Error{fmt::format("{} {}: {}", method, url,
                           head.status.empty() ? std::to_string(status) : head.status)};
}

Error transferError(std::string_view method, const std::string& url, const Error& failure) {
  return Error{fmt::format("{} {}: {}", method, url, failure.message)};
}

Error tooLargeError(std::string_view method, const std::string& url, std::uint64_t maxSize) {
  return Error{fmt::format("{} {}: larger than the {} bytes allowed", method, url, maxSize)};
}

std::size_t onHeadLine(char* data, std::size_t size, std::size_t count, void* head) {
  static_cast<ResponseHead*>(head)->take(std::string_view(data, size * count));
  return size * count;
}

// The size of the regular file at path, or nothing when there is none.
std::optional<std::uint64_t> regularFileSize(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

struct RemoteFile {
  std::optional<std::uint64_t> size;
  bool acceptsByteRanges = false;
};

// The HEAD request that tells how much of the file an earlier run may already have.
Result<RemoteFile> askRemoteFile(CURL* handle, const std::string& url) {
  ResponseHead head;
  curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeadLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &head);
  if (Status performed = performTransfer(handle); !performed) {
    return transferError("HEAD", url, performed.error());
  }
  if (const long status = responseCode(handle); !isSuccess(status)) {
    return statusError("HEAD", url, status, head);
  }
  return RemoteFile{announcedLength(handle), head.acceptsByteRanges};
}

// Follows one GET while libcurl calls back: decides from the final answer's head where its
// body goes, and writes it there. The file is opened at the first body byte, so an answer
// outside 2xx never creates or changes it.
class BodyReceiver {
 public:
  BodyReceiver(CURL* handle, DestinationFile& file, TransferProgress& progress,
               ContentDigest& digest, std::uint64_t offset, std::optional<std::uint64_t> maxSize,
               const std::string& url)
      : handle_(handle),
        file_(file),
        progress_(progress),
        digest_(digest),
        offset_(offset),
        maxSize_(maxSize),
        url_(url) {}

  void headLine(std::string_view line) {
    head_.take(line);
    if (trimSpace(line).empty()) headEnded();
  }

  // Returns the bytes taken; fewer than offered stops the transfer.
  std::size_t body(std::string_view data) {
    if (!accepted_) {  // an answer outside 2xx: its body is not wanted
      refused_ = true;
      return 0;
    }
    if (!otherRange_.ok()) {
      localFailure_ = otherRange_;
      return 0;
    }
    if (maxSize_ && (announcedTooLarge_ || progress_.complete.load() + data.size() > *maxSize_)) {
      localFailure_ = tooLargeError("GET", url_, *maxSize_);
      return 0;
    }
    if (!file_.isOpen()) {
      if (Status opened = file_.open(from_); !opened) {
        localFailure_ = opened;
        return 0;
      }
    }
    if (Status written = file_.write(data); !written) {
      localFailure_ = written;
      return 0;
    }
    digest_.add(data);
    progress_.complete.fetch_add(data.size());
    return data.size();
  }

  [[nodiscard]] WriteFrom from() const { return from_; }
  [[nodiscard]] const ResponseHead& head() const { return head_; }
  // Why this side stopped the transfer: the file could not be opened or written.
  [[nodiscard]] const Status& localFailure() const { return localFailure_; }
  // Whether the body of an answer outside 2xx was refused, which stops the transfer too.
  [[nodiscard]] bool refused() const { return refused_; }

 private:
  void headEnded() {
    // Chunked trailers end with a blank line as well; only the first head of a 2xx counts.
    if (accepted_ || !isSuccess(responseCode(handle_))) return;
    accepted_ = true;
    const std::optional<std::uint64_t> length = announcedLength(handle_);
    // A server that ignores the range sends the whole file with 200: it replaces the old
    // content instead of following it.
    const bool partial = responseCode(handle_) == 206;
    // A part that starts elsewhere than asked would land at the wrong place in the file.
    if (partial && head_.rangeStart() != offset_) {
      otherRange_ =
          Error{fmt::format("GET {}: the server sent the part \"{}\", not the bytes from {}", url_,
                            head_.contentRange, offset_)};
    }
    const bool resumed = offset_ > 0 && partial;
    from_ = resumed ? WriteFrom::kEnd : WriteFrom::kStart;
    if (!resumed) digest_.restart();
    const std::uint64_t kept = resumed ? offset_ : 0;
    progress_.expected.store(length ? kept + *length : 0);
    progress_.complete.store(kept);
    announcedTooLarge_ = maxSize_ && length && kept + *length > *maxSize_;
  }

  CURL* handle_;
  DestinationFile& file_;
  TransferProgress& progress_;
  ContentDigest& digest_;
  std::uint64_t offset_;
  std::optional<std::uint64_t> maxSize_;
  const std::string& url_;
  bool announcedTooLarge_ = false;
  ResponseHead head_;
  bool accepted_ = false;
  WriteFrom from_ = WriteFrom::kStart;
  Status localFailure_;
  Status otherRange_;  // the answer is a part that does not start where the file ends
  bool refused_ = false;
};

std::size_t onBodyHeadLine(char* data, std::size_t size, std::size_t count, void* receiver) {
  static_cast<BodyReceiver*>(receiver)->headLine(std::string_view(data, size * count));
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* receiver) {
  return static_cast<BodyReceiver*>(receiver)->body(std::string_view(data, size * count));
}

// The GET, from offset when it is not 0.
Status fetchBody(CURL* handle, const std::string& destination, const std::string& url,
                 std::uint64_t offset, std::optional<std::uint64_t> maxSize,
                 TransferProgress& progress, ContentDigest& digest) {
  DestinationFile file(destination);
  BodyReceiver receiver(handle, file, progress, digest, offset, maxSize, url);
  const std::string range = fmt::format("{}-", offset);
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_RANGE, offset > 0 ? range.c_str() : nullptr);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onBodyHeadLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &receiver);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &receiver);

  const Status performed = performTransfer(handle);
  VELTO_TRY(receiver.localFailure());
  // The refusal of a body outside 2xx is reported below, by the status.
  if (!performed && !receiver.refused()) return transferError("GET", url, performed.error());
  if (const long status = responseCode(handle); !isSuccess(status)) {
    return statusError("GET", url, status, receiver.head());
  }
  if (!performed) return transferError("GET", url, performed.error());
  // A 2xx with an empty body still leaves the file it names.
  if (!file.isOpen()) {
    if (Status opened = file.open(receiver.from()); !opened) return opened;
  }
  curl_off_t modified = -1;
  curl_easy_getinfo(handle, CURLINFO_FILETIME_T, &modified);
  return file.close(modified >= 0 ? std::optional<std::time_t>(static_cast<std::time_t>(modified))
                                  : std::nullopt);
}

}  // namespace

Status fetchResumable(CURL* handle, const std::string& destination, const std::string& url,
                      const TransferLimits& limits, std::optional<std::uint64_t> maxSize,
                      TransferProgress& progress, ContentDigest& digest) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROXY, capitalProxyFor(url));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(handle, CURLOPT_FILETIME, 1L);
  applyLimits(handle, limits);

  std::uint64_t offset = 0;
  if (const std::optional<std::uint64_t> present = regularFileSize(destination)) {
    if (maxSize && *present > *maxSize) {
      return Error{fmt::format("{} holds {} bytes, more than the {} bytes allowed", destination,
                               *present, *maxSize)};
    }
    const Result<RemoteFile> asked = askRemoteFile(handle, url);
    if (!asked) return asked.error();
    const RemoteFile& remote = asked.value();
    if (remote.size) {
      if (maxSize && *remote.size > *maxSize) return tooLargeError("HEAD", url, *maxSize);
      if (*present > *remote.size) {
        return Error{fmt::format("{} holds {} bytes, more than the {} bytes of {}", destination,
                                 *present, *remote.size, url)};
      }
      progress.expected.store(*remote.size);
      if (*present == *remote.size) {
        progress.complete.store(*present);
        digest.addKeptPart(destination, *present);
        return {};
      }
      if (remote.acceptsByteRanges) offset = *present;
      progress.complete.store(offset);
    }
  }
  // The kept part is read while no connection waits; an answer that starts the file over
  // starts the digest over too.
  if (offset > 0) digest.addKeptPart(destination, offset);
  return fetchBody(handle, destination, url, offset, maxSize, progress, digest);
}

}  // namespace velto
