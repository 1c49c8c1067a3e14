#include "download/resumable_transfer.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "download/destination_file.hpp"
#include "http/status_line.hpp"
#include "http/transfer_request.hpp"
#include "util/text.hpp"

namespace velto {
namespace {

const std::string kUserAgent = "velto-download/1";

bool isSuccess(long status) { return status >= 200 && status < 300; }

// The first byte of the part a Content-Range value names ("bytes START-END/TOTAL"), or nothing
// when it names none.
std::optional<std::uint64_t> rangeStart(std::string_view range) {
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

Error tooLargeError(std::string_view method, const std::string& url, std::uint64_t maxSize) {
  return Error{fmt::format("larger than the {} bytes allowed", maxSize)}.context(
      fmt::format("{} {}", method, url));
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

// Keeps the status line of a HEAD answer, which has no body.
class HeadReceiver final : public ResponseReceiver {
 public:
  void headLine(std::string_view line) override { status.take(line); }
  std::size_t body(std::string_view data) override { return data.size(); }
  StatusText status;
};

// The HEAD request that tells how much of the file an earlier run may already have.
Result<RemoteFile> askRemoteFile(TransferRequest& request, const std::string& url) {
  const std::string method = fmt::format("HEAD {}", url);
  HeadReceiver receiver;
  VELTO_TRY(request.setHead());
  VELTO_TRY(request.setReceiver(receiver));
  if (Status performed = request.perform(); !performed) return performed.error().context(method);
  if (const long status = request.status(); !isSuccess(status)) {
    return Error{receiver.status.describe(status)}.context(method);
  }
  const std::optional<std::string> ranges = request.header("Accept-Ranges");
  return RemoteFile{request.announcedLength(), ranges && equalsIgnoringAsciiCase(*ranges, "bytes")};
}

// Follows one GET while libcurl calls back: decides from the final answer's head where its
// body goes, and writes it there. The file is opened at the first body byte, so an answer
// outside 2xx never creates or changes it.
class BodyReceiver final : public ResponseReceiver {
 public:
  BodyReceiver(const TransferRequest& request, DestinationFile& file, TransferProgress& progress,
               ContentDigest& digest, std::uint64_t offset, std::optional<std::uint64_t> maxSize,
               const std::string& url)
      : request_(request),
        file_(file),
        progress_(progress),
        digest_(digest),
        offset_(offset),
        maxSize_(maxSize),
        url_(url) {}

  void headLine(std::string_view line) override {
    status_.take(line);
    if (trimSpace(line).empty()) headEnded();
  }

  std::size_t body(std::string_view data) override {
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
  [[nodiscard]] const StatusText& status() const { return status_; }
  // Why this side stopped the transfer: the file could not be opened or written.
  [[nodiscard]] const Status& localFailure() const { return localFailure_; }
  // Whether the body of an answer outside 2xx was refused, which stops the transfer too.
  [[nodiscard]] bool refused() const { return refused_; }

 private:
  void headEnded() {
    // Chunked trailers end with a blank line as well; only the first head of a 2xx counts.
    if (accepted_ || !isSuccess(request_.status())) return;
    accepted_ = true;
    const std::optional<std::uint64_t> length = request_.announcedLength();
    // A server that ignores the range sends the whole file with 200: it replaces the old
    // content instead of following it.
    const bool partial = request_.status() == 206;
    // A part that starts elsewhere than asked would land at the wrong place in the file.
    if (partial) {
      const std::string range = request_.header("Content-Range").value_or("");
      if (rangeStart(range) != offset_) {
        otherRange_ =
            Error{fmt::format("GET {}: the server sent the part \"{}\", not the bytes from {}",
                              url_, range, offset_)};
      }
    }
    const bool resumed = offset_ > 0 && partial;
    from_ = resumed ? WriteFrom::kEnd : WriteFrom::kStart;
    if (!resumed) digest_.restart();
    const std::uint64_t kept = resumed ? offset_ : 0;
    progress_.expected.store(length ? kept + *length : 0);
    progress_.complete.store(kept);
    announcedTooLarge_ = maxSize_ && length && kept + *length > *maxSize_;
  }

  const TransferRequest& request_;
  DestinationFile& file_;
  TransferProgress& progress_;
  ContentDigest& digest_;
  std::uint64_t offset_;
  std::optional<std::uint64_t> maxSize_;
  const std::string& url_;
  bool announcedTooLarge_ = false;
  StatusText status_;
  bool accepted_ = false;
  WriteFrom from_ = WriteFrom::kStart;
  Status localFailure_;
  Status otherRange_;  // the answer is a part that does not start where the file ends
  bool refused_ = false;
};

// The GET, from offset when it is not 0.
Status fetchBody(TransferRequest& request, const std::string& destination, const std::string& url,
                 std::uint64_t offset, std::optional<std::uint64_t> maxSize,
                 TransferProgress& progress, ContentDigest& digest) {
  const std::string method = fmt::format("GET {}", url);
  DestinationFile file(destination);
  BodyReceiver receiver(request, file, progress, digest, offset, maxSize, url);
  VELTO_TRY(request.setGet(offset));
  VELTO_TRY(request.setReceiver(receiver));

  const Status performed = request.perform();
  VELTO_TRY(receiver.localFailure());
  // The refusal of a body outside 2xx is reported below, by the status.
  if (!performed && !receiver.refused()) return performed.error().context(method);
  if (const long status = request.status(); !isSuccess(status)) {
    return Error{receiver.status().describe(status)}.context(method);
  }
  if (!performed) return performed.error().context(method);
  // A 2xx with an empty body still leaves the file it names.
  if (!file.isOpen()) VELTO_TRY(file.open(receiver.from()));
  return file.close(request.fileTime());
}

}  // namespace

Status fetchResumable(TransferRequest& request, const std::string& destination,
                      const std::string& url, const TransferLimits& limits,
                      std::optional<std::uint64_t> maxSize, TransferProgress& progress,
                      ContentDigest& digest) {
  VELTO_TRY(request.setUrl(url));
  VELTO_TRY(request.setUserAgent(kUserAgent));
  VELTO_TRY(request.setFileTimeWanted());
  VELTO_TRY(request.setLimits(limits));

  std::uint64_t offset = 0;
  if (const std::optional<std::uint64_t> present = regularFileSize(destination)) {
    if (maxSize && *present > *maxSize) {
      return Error{fmt::format("{} holds {} bytes, more than the {} bytes allowed", destination,
                               *present, *maxSize)};
    }
    const Result<RemoteFile> asked = askRemoteFile(request, url);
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
  return fetchBody(request, destination, url, offset, maxSize, progress, digest);
}

}  // namespace velto
