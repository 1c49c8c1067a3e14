#include "forwarder/journal_stream.hpp"

#include <gtest/gtest.h>

#include "http/transient_failure.hpp"

namespace velto {
namespace {

// Only the answers that say the record was not taken keep it; a refusal for its content (4xx)
// or a server fault that no retry mends (500, 501) counts as delivered.
TEST(JournalStream, WhichAnswersKeepARecord) {
  for (const long kept : {408L, 429L, 502L, 503L, 504L})
    EXPECT_TRUE(isRetryableStatus(kept)) << kept;
  for (const long delivered :
       {200L, 201L, 204L, 301L, 304L, 400L, 401L, 404L, 409L, 413L, 500L, 501L, 505L, 507L, 599L}) {
    EXPECT_FALSE(isRetryableStatus(delivered)) << delivered;
  }
}

TEST(JournalStream, PostWindowSetting) {
  const struct {
    const char* setting;
    std::optional<std::size_t> cap;
  } cases[] = {
      {"", SendWindow::kLargest},
      {"1", 1},
      {"4", 4},
      {"16", 16},
      {"0", std::nullopt},
      {"17", std::nullopt},
      {"-1", std::nullopt},
      {" 4", std::nullopt},
      {"4x", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& each : cases) EXPECT_EQ(postWindowCap(each.setting), each.cap) << each.setting;
}

}  // namespace
}  // namespace velto
