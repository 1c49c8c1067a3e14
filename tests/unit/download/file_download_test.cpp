#include "download/file_download.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "digest/sha256_stream.hpp"
#include "loopback_listener.hpp"
#include "scratch_dir.hpp"
#include "util/file_system.hpp"
#include "util/file_text.hpp"

namespace velto {
namespace {

constexpr TransferLimits kTestLimits{std::chrono::seconds(5), std::chrono::seconds(5),
                                     std::nullopt};

// A position-dependent pattern: a part kept at a wrong offset cannot pass for the right one.
std::string patternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

std::string sha256Of(std::string_view bytes) {
  Result<Sha256Stream> stream = Sha256Stream::create();
  EXPECT_TRUE(stream && stream.value().update(bytes));
  Result<std::string> digest = stream.value().finishHex();
  EXPECT_TRUE(digest);
  return digest ? digest.value() : std::string();
}

// One file served over HTTP/1.1 on the loopback, one request per connection, as an ordinary web
// server does: HEAD and GET, Accept-Ranges, a "bytes=N-" range answered with 206 unless told
// to ignore it. Records each request as "METHOD" or "METHOD bytes=N-". With `redirected`, a
// request for any path but /package is sent there by a 302 first, which is not recorded.
class FileServer {
 public:
  // kShifted answers a range with the part that starts 10 bytes earlier, saying so.
  enum class Ranges { kHonoured, kIgnored, kShifted };

  FileServer(std::string body, Ranges ranges, bool redirected)
      : body_(std::move(body)),
        ranges_(ranges),
        redirected_(redirected),
        thread_([this](std::stop_token stop) { serve(stop); }) {}

  [[nodiscard]] std::string url() const { return listener_.url(); }

  // Publishes another file under the same name, with this entity tag ("" for none); a request
  // whose If-Range names another tag gets the whole file.
  void publish(std::string body, std::string etag) {
    const std::lock_guard<std::mutex> lock(mutex_);
    body_ = std::move(body);
    etag_ = std::move(etag);
  }
  // Each GET answer sends at most this many body bytes and then closes the connection.
  void cutEvery(std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    cutEvery_ = bytes;
  }
  // A range is answered with at most this many bytes, as a server that caps its parts does.
  void capRanges(std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    rangeCap_ = bytes;
  }
  // The next requests, one for each (method, status) given in order, are answered with that
  // status and "Retry-After: <after>".
  void refuseWith(std::vector<std::pair<std::string, int>> statuses, std::string after) {
    const std::lock_guard<std::mutex> lock(mutex_);
    refusals_ = std::move(statuses);
    retryAfter_ = std::move(after);
  }
  std::vector<std::string> requests() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd ready{listener_.fd.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      const UniqueFd client(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client) answer(client.get());
    }
  }

  void answer(int client) {
    std::string head;
    char piece[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client, piece, sizeof piece, 0);
      if (got <= 0) return;
      head.append(piece, static_cast<std::size_t>(got));
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string method = head.substr(0, head.find(' '));
    if (!refusals_.empty() && refusals_.front().first == method) {
      requests_.push_back(fmt::format("{} {}", method, refusals_.front().second));
      send(client, fmt::format("HTTP/1.1 {} Busy\r\nRetry-After: {}\r\nContent-Length: 0\r\n"
                               "Connection: close\r\n\r\n",
                               refusals_.front().second, retryAfter_));
      refusals_.erase(refusals_.begin());
      return;
    }
    if (redirected_ && !head.starts_with(method + " /package ")) {
      send(client,
           "HTTP/1.1 302 Found\r\nLocation: /package\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n");
      return;
    }
    std::size_t start = 0;
    std::string request = method;
    if (const std::size_t range = head.find("Range: bytes="); range != std::string::npos) {
      const std::size_t from = range + 13;
      start = std::stoul(head.substr(from, head.find('-', from) - from));
      request += " bytes=" + std::to_string(start) + "-";
      if (ranges_ == Ranges::kIgnored) start = 0;
      if (ranges_ == Ranges::kShifted) start -= 10;
      if (const std::size_t ifRange = head.find("If-Range: "); ifRange != std::string::npos) {
        const std::string tag = head.substr(ifRange + 10, head.find('\r', ifRange) - ifRange - 10);
        request += " if " + tag;
        if (tag != fmt::format("\"{}\"", etag_)) start = 0;
      }
    }
    requests_.push_back(request);
    const std::size_t length = start > 0 ? std::min(body_.size() - start, rangeCap_) : body_.size();
    std::string answer =
        start > 0 ? fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n",
                                start, start + length - 1, body_.size())
                  : std::string("HTTP/1.1 200 OK\r\n");
    if (!etag_.empty()) answer += fmt::format("ETag: \"{}\"\r\n", etag_);
    answer += fmt::format("Accept-Ranges: bytes\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                          length);
    if (method == "GET") answer += body_.substr(start, std::min(length, cutEvery_));
    send(client, answer);
  }

  static void send(int client, std::string_view left) {
    while (!left.empty()) {
      const ssize_t sent = ::send(client, left.data(), left.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      left.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  Listener listener_;
  std::string body_;
  Ranges ranges_;
  bool redirected_;
  std::string etag_;
  std::size_t cutEvery_ = std::string::npos;
  std::size_t rangeCap_ = std::string::npos;
  std::vector<std::pair<std::string, int>> refusals_;
  std::string retryAfter_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

// Records the interruptions and the pauses asked for, and waits them out only when told to.
class RecordedEvents final : public DownloadEvents {
 public:
  enum class Pauses { kSkipped, kWaited };
  explicit RecordedEvents(Pauses pauses = Pauses::kSkipped) : waited_(pauses == Pauses::kWaited) {}

  void started(const std::string& /*url*/) override {}
  void progressed(std::uint64_t /*complete*/, double /*percent*/) override {}
  void interrupted(const Error& /*reason*/, std::uint64_t kept,
                   std::chrono::milliseconds /*pause*/) override {
    kept_.push_back(kept);
  }
  Status waitOut(std::chrono::milliseconds pause) override {
    pauses_.push_back(pause);
    if (waited_) std::this_thread::sleep_for(pause);
    return {};
  }
  std::vector<std::uint64_t> kept_;
  std::vector<std::chrono::milliseconds> pauses_;

 private:
  bool waited_;
};

DownloadRequest requestFor(const std::string& destination, const std::string& url,
                           std::optional<RetryPolicy> retry = std::nullopt) {
  return DownloadRequest{destination, url, kTestLimits, retry, std::nullopt, std::nullopt};
}

constexpr RetryPolicy kPatient{.withoutProgress = std::chrono::minutes(1),
                               .firstPause = std::chrono::milliseconds(100),
                               .longestPause = std::chrono::seconds(1),
                               .quickRetryAfter = 64 * 1024,
                               .wholeDownload = std::chrono::hours(1)};

// The digest comes with the download, computed as the bytes arrive and after the part a
// resumed run keeps; it must always be the digest of what the file holds at the end, which is
// the package only when the kept part was right or was fetched again.
TEST(DownloadDigest, IsTheDigestOfWhatTheFileHolds) {
  const std::string body = patternBytes(300'000);  // several write pieces
  constexpr std::size_t kKept = 100'000;
  std::string corrupted = body.substr(0, kKept);
  corrupted[kKept / 2] ^= 0x01;
  const std::string resumedRequest = fmt::format("GET bytes={}-", kKept);
  struct Case {
    const char* name;
    std::optional<std::string> present;  // the file an earlier run left
    FileServer::Ranges ranges;
    std::string expectedFile;
    std::vector<std::string> expectedRequests;
    std::optional<std::string> failure = std::nullopt;  // what the error says
    bool redirected = false;  // each request reaches the file through a redirect
  };
  const Case cases[] = {
      {"fresh", std::nullopt, FileServer::Ranges::kHonoured, body, {"GET"}},
      {"resumed",
       body.substr(0, kKept),
       FileServer::Ranges::kHonoured,
       body,
       {"HEAD", resumedRequest}},
      {"corrupted kept part resumed",
       corrupted,
       FileServer::Ranges::kHonoured,
       corrupted + body.substr(kKept),
       {"HEAD", resumedRequest}},
      // 200 to the range request: the file and its digest start over.
      {"corrupted kept part, range ignored",
       corrupted,
       FileServer::Ranges::kIgnored,
       body,
       {"HEAD", resumedRequest}},
      {"complete already", body, FileServer::Ranges::kHonoured, body, {"HEAD"}},
      {"complete but corrupted",
       corrupted + body.substr(kKept),
       FileServer::Ranges::kHonoured,
       corrupted + body.substr(kKept),
       {"HEAD"}},
      {"empty kept part", std::string(), FileServer::Ranges::kHonoured, body, {"HEAD", "GET"}},
      {"range answered from another offset",
       body.substr(0, kKept),
       FileServer::Ranges::kShifted,
       body.substr(0, kKept),
       {"HEAD", resumedRequest},
       fmt::format("the server sent the part \"bytes {}-{}/{}\", not the bytes from {}", kKept - 10,
                   body.size() - 1, body.size(), kKept)},
      // The head that counts is the last answer's, not the redirect's.
      {"resumed through a redirect",
       body.substr(0, kKept),
       FileServer::Ranges::kHonoured,
       body,
       {"HEAD", resumedRequest},
       std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const std::string destination = dir.path() + "/package.tar.gz";
    if (c.present) dir.write("package.tar.gz", *c.present);
    FileServer server(body, c.ranges, c.redirected);
    RecordedEvents events;

    const Result<DownloadedFile> downloaded =
        downloadFile(requestFor(destination, server.url()), events);

    EXPECT_EQ(server.requests(), c.expectedRequests);
    if (c.failure) {
      // Refused before any byte is written: the kept part stays as it was.
      ASSERT_FALSE(downloaded);
      EXPECT_NE(downloaded.error().message.find(*c.failure), std::string::npos)
          << downloaded.error().message;
      EXPECT_EQ(readWholeFile(destination).value(), *c.present);
      continue;
    }
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    const Result<std::string> read = readWholeFile(destination);
    ASSERT_TRUE(read);
    const std::string& file = read.value();
    EXPECT_TRUE(file == c.expectedFile) << file.size() << " bytes";
    const Result<std::string>& digest = downloaded.value().sha256;
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(digest.value(), sha256Of(file));
    EXPECT_EQ(digest.value() == sha256Of(body), file == body);
  }
}

// Within one call a try that breaks is followed by another from the bytes on disk, after a
// pause at least as long as a Retry-After asks, as long as tries bring new bytes; an answer that
// says "no" ends the download at once.
TEST(DownloadRetry, ResumesWithinTheCallWhileTriesBringBytes) {
  const std::string body = patternBytes(300'000);
  struct Case {
    const char* name;
    std::size_t cutEvery;
    std::vector<std::pair<std::string, int>> refusals;
    std::vector<std::string> expectedRequests;
    std::vector<std::uint64_t> expectedKept;
    std::chrono::milliseconds leastPause{0};
    bool completes = true;
    // Every try that broke brought 64 KiB or more, so the next followed at once.
    bool quick = false;
    std::size_t rangeCap = std::string::npos;
  };
  const Case cases[] = {
      {"cut every 100 kB",
       100'000,
       {},
       {"GET", "HEAD", "GET bytes=100000-", "HEAD", "GET bytes=200000-"},
       {100'000, 200'000},
       std::chrono::milliseconds(0),
       true,
       true},
      // Each part ends before the file does: the next range starts where it ended.
      {"ranges answered in parts of 80 kB",
       100'000,
       {},
       {"GET", "HEAD", "GET bytes=100000-", "HEAD", "GET bytes=180000-", "HEAD",
        "GET bytes=260000-"},
       {100'000, 180'000, 260'000},
       std::chrono::milliseconds(0),
       true,
       true,
       80'000},
      {"busy twice with Retry-After",
       std::string::npos,
       {{"GET", 503}, {"GET", 429}},
       {"GET 503", "GET 429", "GET"},
       {0, 0},
       std::chrono::seconds(4)},
      {"gateway timeout to the HEAD",
       150'000,
       {{"HEAD", 504}},
       {"GET", "HEAD 504", "HEAD", "GET bytes=150000-"},
       {150'000, 150'000}},
      {"not found",
       std::string::npos,
       {{"GET", 404}},
       {"GET 404"},
       {},
       std::chrono::milliseconds(0),
       false},
      {"forbidden",
       std::string::npos,
       {{"GET", 403}},
       {"GET 403"},
       {},
       std::chrono::milliseconds(0),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const std::string destination = dir.path() + "/package.tar.gz";
    FileServer server(body, FileServer::Ranges::kHonoured, false);
    server.cutEvery(c.cutEvery);
    server.capRanges(c.rangeCap);
    server.refuseWith(c.refusals, "4");
    RecordedEvents events;

    const Result<DownloadedFile> downloaded =
        downloadFile(requestFor(destination, server.url(), kPatient), events);

    EXPECT_EQ(server.requests(), c.expectedRequests);
    EXPECT_EQ(events.kept_, c.expectedKept);
    for (const auto pause : events.pauses_) {
      EXPECT_GE(pause, c.leastPause);
      if (c.quick) {
        EXPECT_EQ(pause, std::chrono::milliseconds(0));
      }
    }
    ASSERT_EQ(downloaded.ok(), c.completes);
    if (!c.completes) continue;
    EXPECT_TRUE(readWholeFile(destination).value() == body);
    EXPECT_EQ(downloaded.value().sha256.value(), sha256Of(body));
  }
}

// The bounds: the time without a new byte, and the time the download as a whole may take.
TEST(DownloadRetry, GivesUpWithinItsBoundsAndKeepsThePart) {
  Listener refusing;  // accepts nothing: every try's connection is refused once it is closed
  const std::string url = refusing.url();
  refusing.fd.reset();
  struct Case {
    const char* name;
    RetryPolicy retry;
    std::size_t leastPauses;
    std::chrono::milliseconds leastElapsed;
    const char* expectedBound;
  } const cases[] = {
      // Refused tries fail within a millisecond: only the time they span ends them.
      {"no new byte within the bound",
       {.withoutProgress = std::chrono::milliseconds(300),
        .firstPause = std::chrono::milliseconds(20),
        .longestPause = std::chrono::milliseconds(80),
        .wholeDownload = std::chrono::hours(1)},
       2,
       std::chrono::milliseconds(300),
       "given up: no new byte for 300ms"},
      {"whole download",
       {.withoutProgress = std::chrono::minutes(1),
        .firstPause = std::chrono::minutes(1),
        .longestPause = std::chrono::minutes(1),
        .wholeDownload = std::chrono::milliseconds(1)},
       0,
       std::chrono::milliseconds(0),
       "given up: the download would last longer than 1ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    RecordedEvents events(RecordedEvents::Pauses::kWaited);
    const auto begun = std::chrono::steady_clock::now();
    const Result<DownloadedFile> downloaded =
        downloadFile(requestFor(dir.path() + "/package", url, c.retry), events);
    ASSERT_FALSE(downloaded);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, c.leastElapsed);
    EXPECT_NE(downloaded.error().message.find(c.expectedBound), std::string::npos)
        << downloaded.error().message;
    EXPECT_GE(events.pauses_.size(), c.leastPauses);
    if (c.leastPauses == 0) {
      EXPECT_TRUE(events.pauses_.empty());
    }
  }
}

// Every try that brings a byte starts the time without one again: a server that cuts each
// answer short is followed to the end however long that takes in all.
TEST(DownloadRetry, TheBoundWithoutANewByteStartsAgainWithEachByte) {
  const std::string body = patternBytes(300'000);
  const ScratchDir dir;
  const std::string destination = dir.path() + "/package.tar.gz";
  FileServer server(body, FileServer::Ranges::kHonoured, false);
  server.cutEvery(20'000);  // below the quick retry: each cut is followed by a pause
  RecordedEvents events(RecordedEvents::Pauses::kWaited);
  const RetryPolicy retry{.withoutProgress = std::chrono::milliseconds(400),
                          .firstPause = std::chrono::milliseconds(100),
                          .longestPause = std::chrono::milliseconds(100),
                          .wholeDownload = std::chrono::hours(1)};

  const Result<DownloadedFile> downloaded =
      downloadFile(requestFor(destination, server.url(), retry), events);

  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_EQ(events.pauses_.size(), 14U);
  EXPECT_TRUE(readWholeFile(destination).value() == body);
}

// A partial file keeps the entity tag of its bytes beside it; a resume whose file has been
// replaced since (another tag) fetches the new file whole instead of splicing, and a partial
// file without a kept tag resumes on its size alone.
TEST(DownloadRetry, NeverSplicesAReplacedFile) {
  const std::string first = patternBytes(300'000);
  std::string second = first;
  second[250'000] ^= 0x01;  // the same size, so that only the tag tells them apart
  struct Case {
    const char* name;
    bool keepTag;
    std::string published;
    std::vector<std::string> expectedRequests;
    std::string expectedFile;
  };
  const Case cases[] = {
      {"replaced", true, second, {"HEAD", "GET"}, second},
      {"unchanged", true, first, {"HEAD", "GET bytes=100000- if \"one\""}, first},
      {"replaced, tag not kept",
       false,
       second,
       {"HEAD", "GET bytes=100000-"},
       first.substr(0, 100'000) + second.substr(100'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const std::string destination = dir.path() + "/package.tar.gz";
    FileServer server(first, FileServer::Ranges::kHonoured, false);
    server.publish(first, "one");
    server.cutEvery(100'000);
    RecordedEvents events;
    ASSERT_FALSE(downloadFile(requestFor(destination, server.url()), events));
    EXPECT_EQ(readWholeFile(destination + ".validator").value(), "\"one\"\n");
    if (!c.keepTag) {
      ASSERT_TRUE(removeFile(destination + ".validator"));
    }

    server.publish(c.published, c.published == first ? "one" : "two");
    server.cutEvery(std::string::npos);
    const Result<DownloadedFile> downloaded =
        downloadFile(requestFor(destination, server.url()), events);

    ASSERT_TRUE(downloaded) << downloaded.error().message;
    std::vector<std::string> requests = server.requests();
    requests.erase(requests.begin());  // the first call's GET
    EXPECT_EQ(requests, c.expectedRequests);
    EXPECT_TRUE(readWholeFile(destination).value() == c.expectedFile);
    EXPECT_EQ(downloaded.value().sha256.value(), sha256Of(c.expectedFile));
    // A complete file keeps no tag.
    EXPECT_FALSE(readWholeFile(destination + ".validator"));
  }
}

}  // namespace
}  // namespace velto
