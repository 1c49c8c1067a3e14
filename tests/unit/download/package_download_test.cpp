#include "download/package_download.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "digest/sha256_stream.hpp"
#include "loopback_listener.hpp"
#include "scratch_dir.hpp"
#include "util/file_text.hpp"

namespace velto {
namespace {

constexpr TransferLimits kTestLimits{std::chrono::seconds(5), std::chrono::seconds(5),
                                     std::chrono::milliseconds(0)};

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
    const std::string method = head.substr(0, head.find(' '));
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
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    std::string answer =
        start > 0 ? fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n",
                                start, body_.size() - 1, body_.size())
                  : std::string("HTTP/1.1 200 OK\r\n");
    answer += fmt::format("Accept-Ranges: bytes\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                          body_.size() - start);
    if (method == "GET") answer += body_.substr(start);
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
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

class NoEvents final : public DownloadEvents {
 public:
  void started(const std::string& /*url*/) override {}
  void progressed(std::uint64_t /*complete*/, double /*percent*/) override {}
};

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
    NoEvents events;

    const Result<DownloadedFile> downloaded =
        downloadFile(destination, server.url(), kTestLimits, events);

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

}  // namespace
}  // namespace velto
