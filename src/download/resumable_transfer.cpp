#include "download/resumable_transfer.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "download/destination_file.hpp"
#include "download/kept_validator.hpp"
#include "http/content_range.hpp"
#include "http/retry_after.hpp"
#include "http/status_line.hpp"
#include "http/transfer_request.hpp"
#include "http/transient_failure.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace velto {
namespace {

bool isSuccess(long status) { return status >= 200 && status < 300; }

Error tooLargeError(std::string_view method, const std::string& url, std::uint64_t maxSize) {
  return Error{fmt::format("larger than the {} bytes allowed", maxSize)}.context(
      fmt::format("{} {}", method, url));
}

FetchOutcome lasting(Error error) { return FetchOutcome(std::move(error)); }

// A failed perform(): worth another try when the link is what failed.
FetchOutcome performFailure(const TransferRequest& request, const Error& error,
                            const std::string& method) {
  const FailureKind kind =
      isLinkFailure(request.lastCode()) ? FailureKind::kPassing : FailureKind::kLasting;
  return FetchOutcome(error.context(method), kind);
}

// An answer outside 2xx: worth another try when its status says "not now", after at least the
// pause its Retry-After asks for.
FetchOutcome statusFailure(const TransferRequest& request, const StatusText& text,
                           const std::string& method) {
  const long status = request.status();
  FetchOutcome outcome(Error{text.describe(status)}.context(method));
  if (isRetryableStatus(status)) {
    outcome.kind = FailureKind::kPassing;
    if (const std::optional<std::string> asked = request.header("Retry-After")) {
      outcome.retryAfter = retryAfterPause(*asked, wallClockNow());
    }
  }
  return outcome;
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
  std::optional<std::string> validator;
};

// The HEAD request that tells how much of the file an earlier try may already have.
std::variant<RemoteFile, FetchOutcome> askRemoteFile(TransferRequest& request,
                                                     const std::string& url) {
  const std::string method = fmt::format("HEAD {}", url);
  StatusReceiver receiver;  // a HEAD answer has no body
  if (Status set = request.setHead(); !set) return lasting(set.error());
  if (Status set = request.setReceiver(receiver); !set) return lasting(set.error());
  if (Status performed = request.perform(); !performed) {
    return performFailure(request, performed.error(), method);
  }
  if (!isSuccess(request.status())) return statusFailure(request, receiver.status, method);
  const std::optional<std::string> ranges = request.header("Accept-Ranges");
  return RemoteFile{request.announcedLength(), ranges && equalsIgnoringAsciiCase(*ranges, "bytes"),
                    answerValidator(request)};
}

// Follows one GET while libcurl calls back: decides from the final answer's head where its
// body goes, and writes it there. The file is opened at the first body byte, so an answer
// outside 2xx never creates or changes it.
class BodyReceiver final : public ResponseReceiver {
 public:
  BodyReceiver(const TransferRequest& request, const ResumableFetch& fetch, DestinationFile& file,
               std::uint64_t offset)
      : request_(request), fetch_(fetch), file_(file), offset_(offset) {}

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
    const std::optional<std::uint64_t> maxSize = fetch_.maxSize;
    if (maxSize &&
        (announcedTooLarge_ || fetch_.progress.complete.load() + data.size() > *maxSize)) {
      localFailure_ = tooLargeError("GET", fetch_.url, *maxSize);
      return 0;
    }
    if (!file_.isOpen()) {
      if (Status opened = openFile(); !opened) {
        localFailure_ = opened;
        return 0;
      }
    }
    if (Status written = file_.write(data); !written) {
      localFailure_ = written;
      return 0;
    }
    fetch_.digest.add(data);
    fetch_.progress.complete.fetch_add(data.size());
    received_ += data.size();
    return data.size();
  }

  // Opens the file as the answer wants it; a whole new file gets its validator kept first, once
  // the old bytes are gone, so that a kept validator never stands beside bytes it did not name.
  Status openFile() {
    VELTO_TRY(file_.open(from_));
    if (from_ == WriteFrom::kStart) {
      if (Status kept = keepValidator(fetch_.destination, validator_); !kept) {
        return kept.error().context("keeping the download's validator");
      }
    }
    return {};
  }

  [[nodiscard]] const StatusText& status() const { return status_; }
  // Why this side stopped the transfer: the file could not be opened or written.
  [[nodiscard]] const Status& localFailure() const { return localFailure_; }
  // Why a complete answer still leaves the file short: a part that ends before the file does.
  [[nodiscard]] const Status& shortPart() const { return shortPart_; }
  // Whether the body of an answer outside 2xx was refused, which stops the transfer too.
  [[nodiscard]] bool refused() const { return refused_; }
  [[nodiscard]] std::uint64_t received() const { return received_; }

 private:
  void headEnded() {
    // Chunked trailers end with a blank line as well; only the first head of a 2xx counts.
    if (accepted_ || !isSuccess(request_.status())) return;
    accepted_ = true;
    const std::optional<std::uint64_t> length = request_.announcedLength();
    // A server that ignores the range, or whose file has changed since the kept bytes came (an
    // If-Range that does not match), sends the whole file with 200: it replaces the old content
    // instead of following it.
    const bool partial = request_.status() == 206;
    std::optional<std::uint64_t> total;  // of the whole file, as a part announces it
    if (partial) {
      const std::string range = request_.header("Content-Range").value_or("");
      const std::optional<ContentRange> part = parseContentRange(range);
      if (!part || part->first != offset_) {
        // A part that starts elsewhere than asked would land at the wrong place in the file.
        otherRange_ =
            Error{fmt::format("GET {}: the server sent the part \"{}\", not the bytes from {}",
                              fetch_.url, range, offset_)};
      } else if (part->total && part->last + 1 < *part->total) {
        // A server may cap what one answer sends: the file goes on past the part, and the next
        // try asks for the rest from where it ends.
        shortPart_ =
            Error{fmt::format("GET {}: the server sent the part \"{}\", which ends "
                              "before the {} bytes of the file",
                              fetch_.url, range, *part->total)};
        total = part->total;
      }
    }
    const bool resumed = offset_ > 0 && partial;
    from_ = resumed ? WriteFrom::kEnd : WriteFrom::kStart;
    if (!resumed) {
      fetch_.digest.restart();
      validator_ = answerValidator(request_);
    }
    const std::uint64_t kept = resumed ? offset_ : 0;
    if (!total && length) total = kept + *length;
    fetch_.progress.expected.store(total.value_or(0));
    fetch_.progress.complete.store(kept);
    announcedTooLarge_ = fetch_.maxSize && total && *total > *fetch_.maxSize;
  }

  const TransferRequest& request_;
  const ResumableFetch& fetch_;
  DestinationFile& file_;
  std::uint64_t offset_;
  bool announcedTooLarge_ = false;
  StatusText status_;
  bool accepted_ = false;
  WriteFrom from_ = WriteFrom::kStart;
  std::optional<std::string> validator_;  // of a whole new file
  Status localFailure_;
  Status otherRange_;  // the answer is a part that does not start where the file ends
  Status shortPart_;   // the answer is a part that ends before the file does
  bool refused_ = false;
  std::uint64_t received_ = 0;
};

// The GET, from offset when it is not 0, with If-Range when a validator is given.
FetchOutcome fetchBody(TransferRequest& request, const ResumableFetch& fetch, std::uint64_t offset,
                       const std::optional<std::string>& ifRange) {
  const std::string method = fmt::format("GET {}", fetch.url);
  DestinationFile file(fetch.destination);
  BodyReceiver receiver(request, fetch, file, offset);
  const std::string ifRangeField = offset > 0 && ifRange ? "If-Range: " + *ifRange : "";
  for (const Status& set : {request.setGet(offset), request.setReceiver(receiver),
                            ifRangeField.empty() ? request.setRequestHeaders({})
                                                 : request.setRequestHeaders({ifRangeField})}) {
    if (!set) return lasting(set.error());
  }

  const Status performed = request.perform();
  FetchOutcome outcome = [&]() -> FetchOutcome {
    if (!receiver.localFailure()) return lasting(receiver.localFailure().error());
    // The refusal of a body outside 2xx is reported below, by the status.
    if (!performed && !receiver.refused()) {
      return performFailure(request, performed.error(), method);
    }
    if (!isSuccess(request.status())) return statusFailure(request, receiver.status(), method);
    if (!performed) return performFailure(request, performed.error(), method);
    // A break like a cut connection, only announced: the next try resumes after the part.
    if (!receiver.shortPart()) {
      if (Status closed = file.close(std::nullopt); !closed) return lasting(closed.error());
      return FetchOutcome(receiver.shortPart(), FailureKind::kPassing);
    }
    // A 2xx with an empty body still leaves the file it names.
    if (!file.isOpen()) {
      if (Status opened = receiver.openFile(); !opened) return lasting(opened.error());
    }
    if (Status closed = file.close(request.fileTime()); !closed) return lasting(closed.error());
    // A complete file needs no validator; one left behind would only be compared in vain.
    (void)keepValidator(fetch.destination, std::nullopt);
    return {};
  }();
  outcome.received = receiver.received();
  return outcome;
}

// Makes the digest cover the file's first length bytes: it goes on when it already does (an
// earlier try of this download wrote them), and reads them back otherwise.
void coverKeptPart(ContentDigest& digest, const std::string& path, std::uint64_t length) {
  if (digest.covered() == std::optional<std::uint64_t>(length)) return;
  digest.restart();
  digest.addKeptPart(path, length);
}

}  // namespace

FetchOutcome fetchResumable(TransferRequest& request, const ResumableFetch& fetch) {
  const std::string& destination = fetch.destination;
  const std::optional<std::uint64_t> maxSize = fetch.maxSize;
  std::uint64_t offset = 0;
  std::optional<std::string> kept;
  if (const std::optional<std::uint64_t> present = regularFileSize(destination)) {
    if (maxSize && *present > *maxSize) {
      return lasting(Error{fmt::format("{} holds {} bytes, more than the {} bytes allowed",
                                       destination, *present, *maxSize)});
    }
    kept = readKeptValidator(destination);
    if (Status set = request.setRequestHeaders({}); !set) return lasting(set.error());
    std::variant<RemoteFile, FetchOutcome> asked = askRemoteFile(request, fetch.url);
    if (auto* failed = std::get_if<FetchOutcome>(&asked)) return std::move(*failed);
    const RemoteFile& remote = std::get<RemoteFile>(asked);
    // The server's file is no longer the one the kept bytes came from: start it over.
    const bool changed = kept && remote.validator && *remote.validator != *kept;
    if (remote.size && !changed) {
      if (maxSize && *remote.size > *maxSize)
        return lasting(tooLargeError("HEAD", fetch.url, *maxSize));
      if (*present > *remote.size) {
        return lasting(Error{fmt::format("{} holds {} bytes, more than the {} bytes of {}",
                                         destination, *present, *remote.size, fetch.url)});
      }
      fetch.progress.expected.store(*remote.size);
      if (*present == *remote.size) {
        fetch.progress.complete.store(*present);
        coverKeptPart(fetch.digest, destination, *present);
        (void)keepValidator(destination, std::nullopt);
        return {};
      }
      if (remote.acceptsByteRanges) offset = *present;
      fetch.progress.complete.store(offset);
    }
  }
  // The kept part is read while no connection waits; an answer that starts the file over
  // starts the digest over too.
  if (offset > 0) coverKeptPart(fetch.digest, destination, offset);
  return fetchBody(request, fetch, offset, kept);
}

}  // namespace velto
