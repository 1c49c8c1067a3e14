#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "download/file_download.hpp"
#include "http/http_get.hpp"
#include "http/transfer_multi.hpp"
#include "http/transfer_request.hpp"
#include "loopback_listener.hpp"
#include "scratch_dir.hpp"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;

// The programs pass a minute; the bound is the same code with a second here.
constexpr TransferLimits kOneSecondStall{std::chrono::seconds(5), std::chrono::seconds(1),
                                         std::nullopt};

class NoEvents final : public DownloadEvents {
 public:
  void started(const std::string& /*url*/) override {}
  void progressed(std::uint64_t /*complete*/, double /*percent*/) override {}
  void interrupted(const Error& /*reason*/, std::uint64_t /*kept*/,
                   std::chrono::milliseconds /*pause*/) override {}
  Status waitOut(std::chrono::milliseconds /*pause*/) override { return {}; }
};

// A server that accepts and never answers: each client gives up once nothing has come for
// its stall bound, with libcurl's reason, and not much later.
TEST(StallLimits, EveryClientGivesUpOnASilentServer) {
  Listener silent;
  ScratchDir dir;
  const struct {
    const char* name;
    std::function<Status()> transfer;
  } clients[] = {
      {"GET",
       [&]() -> Status {
         Result<HttpGetClient> client = HttpGetClient::create(kOneSecondStall, 1024);
         if (!client) return client.error();
         return client.value().get(silent.url()).outcome;
       }},
      {"POST beside others",
       [&]() -> Status {
         Result<TransferMulti> multi = TransferMulti::create(4);
         if (!multi) return multi.error();
         Result<TransferRequest> request = TransferRequest::create();
         if (!request) return request.error();
         VELTO_TRY(request.value().setUrl(silent.url()));
         VELTO_TRY(request.value().setLimits(kOneSecondStall));
         VELTO_TRY(request.value().setPost("{}"));
         VELTO_TRY(multi.value().start(request.value()));
         Status outcome = Error{"not ended"};
         for (int round = 0; round < 100 && multi.value().running() > 0; ++round) {
           VELTO_TRY(multi.value().run(std::chrono::milliseconds(100),
                                       [&](TransferRequest&, Status ended) { outcome = ended; }));
         }
         return outcome;
       }},
      {"download",
       [&]() -> Status {
         NoEvents events;
         const DownloadRequest request{dir.path() + "/package",
                                       silent.url(),
                                       kOneSecondStall,
                                       std::nullopt,
                                       std::nullopt,
                                       std::nullopt};
         Result<DownloadedFile> downloaded = downloadFile(request, events);
         if (!downloaded) return downloaded.error();
         return {};
       }},
  };
  for (const auto& client : clients) {
    SCOPED_TRACE(client.name);
    const auto start = Clock::now();
    const Status outcome = client.transfer();
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().message.find("too slow"), std::string::npos)
        << outcome.error().message;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    // Far below the transfers' usual minute, with room for a loaded machine under emulation.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace velto
