#include "http/transfer_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/transfer_multi.hpp"
#include "loopback_listener.hpp"

namespace velto {
namespace {

constexpr TransferLimits kQuick{std::chrono::seconds(2), std::chrono::seconds(2), std::nullopt};

class Discard final : public ResponseReceiver {
 public:
  void headLine(std::string_view /*line*/) override {}
  std::size_t body(std::string_view data) override { return data.size(); }
};

// A POST set up the way the forwarder sets one up.
Result<TransferRequest> post(const std::string& url, Discard& receiver, std::string_view body) {
  Result<TransferRequest> made = TransferRequest::create();
  if (!made) return made.error();
  TransferRequest& r = made.value();
  VELTO_TRY(r.setUrl(url));
  VELTO_TRY(r.setLimits(kQuick));
  VELTO_TRY(r.setRequestHeaders({"Content-Type: application/json", "Expect:"}));
  VELTO_TRY(r.setRedirects(Redirects::kNone));
  VELTO_TRY(r.setHttpVersion(HttpVersion::kOfferHttp2));
  VELTO_TRY(r.setReceiver(receiver));
  VELTO_TRY(r.setPost(body));
  return made;
}

// Runs the multi until every request is reported, for at most ten seconds; the outcomes in the
// order reported.
std::vector<std::string> runAll(TransferMulti& multi) {
  std::vector<std::string> outcomes;
  for (int round = 0; round < 100 && multi.running() > 0; ++round) {
    const Status ran = multi.run(std::chrono::milliseconds(100), [&](TransferRequest&, Status s) {
      outcomes.push_back(s ? "fine" : s.error().message);
    });
    EXPECT_TRUE(ran.ok());
  }
  return outcomes;
}

// Each failure without an answer is reported once, with libcurl's own reason, and leaves no
// status behind: the forwarder tells "no answer" from an answer by it.
TEST(TransferRequest, FailuresWithoutAnAnswerCarryLibcurlsReason) {
  Listener closed;
  const std::string refused = closed.url();
  closed.fd.reset();  // nobody listens on the port any more
  const struct {
    const char* name;
    std::string url;
    const char* reason;
  } cases[] = {
      {"refused", refused, "connect"},
      {"scheme libcurl lacks", "gopherz://127.0.0.1/", "gopherz"},
      {"host that does not resolve", "http://journal.invalid/x", "journal.invalid"},
  };
  Result<TransferMulti> multi = TransferMulti::create(4);
  ASSERT_TRUE(multi.ok());
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    Discard receiver;
    Result<TransferRequest> request = post(each.url, receiver, "{}");
    ASSERT_TRUE(request.ok()) << request.error().message;
    ASSERT_TRUE(multi.value().start(request.value()).ok());
    const std::vector<std::string> outcomes = runAll(multi.value());
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_NE(outcomes[0].find(each.reason), std::string::npos) << outcomes[0];
    EXPECT_EQ(request.value().status(), 0);
  }
}

// A request started twice is refused the second time, and the first run still ends once.
TEST(TransferRequest, StartingARunningRequestAgainIsRefused) {
  Listener silent;
  Result<TransferMulti> multi = TransferMulti::create(4);
  ASSERT_TRUE(multi.ok());
  Discard receiver;
  Result<TransferRequest> request = post(silent.url(), receiver, "{}");
  ASSERT_TRUE(request.ok());
  ASSERT_TRUE(multi.value().start(request.value()).ok());
  const Status again = multi.value().start(request.value());
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message.find("starting the transfer"), std::string::npos)
      << again.error().message;
  EXPECT_EQ(multi.value().running(), 1U);
  multi.value().cancel(request.value());
  EXPECT_EQ(multi.value().running(), 0U);
  EXPECT_TRUE(runAll(multi.value()).empty());  // a cancelled request is never reported
}

}  // namespace
}  // namespace velto
