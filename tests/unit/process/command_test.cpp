#include "process/command.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace velto {
namespace {

using std::chrono::milliseconds;

TEST(ChildProcess, WaitForGivesNothingWhileTheChildRunsThenItsOutcome) {
  Result<ChildProcess> child = spawnDetachedIo({"/bin/sh", "-c", "sleep 0.5; exit 3"});
  ASSERT_TRUE(child) << child.error().message;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(child.value().waitFor(milliseconds(100)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(100));
  std::optional<Status> ended = child.value().waitFor(milliseconds(10'000));
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().message, "exit status 3");
  // The end is seen when it comes, not at the end of the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(5'000));
  // Waited for once: nothing is left to wait for.
  ended = child.value().waitFor(milliseconds(10));
  ASSERT_TRUE(ended && !*ended);
  EXPECT_EQ(ended->error().message, "process not started");
}

}  // namespace
}  // namespace velto
