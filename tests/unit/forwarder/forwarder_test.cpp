#include "forwarder/forwarder.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace velto {
namespace {

// RECORDLIMIT: a whole number of bytes within its bounds, or the default when empty.
TEST(RecordLimitTest, TakesBytesWithinTheBoundsOnly) {
  const struct {
    const char* setting;
    std::optional<std::size_t> limit;
  } cases[] = {
      {"", kDefaultRecordLimit},     {"1024", 1024},
      {"1023", std::nullopt},        {"16777216", 16777216},
      {"16777217", std::nullopt},    {"0", std::nullopt},
      {"-4096", std::nullopt},       {"1 MiB", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& each : cases) EXPECT_EQ(recordLimit(each.setting), each.limit) << each.setting;
}

}  // namespace
}  // namespace velto
