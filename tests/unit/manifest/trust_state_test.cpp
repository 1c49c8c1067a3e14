#include "manifest/trust_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scratch_dir.hpp"
#include "util/rfc3339.hpp"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;

// The lock is one flock of a file: a second taker, even in the same process, waits until the
// first lets it go.
TEST(TrustState, LockWaitsForTheHolder) {
  ScratchDir scratch;
  const TrustState state(scratch.path() + "/trust");
  Result<TrustLock> first = state.lock();
  ASSERT_TRUE(first) << first.error().message;
  const auto start = Clock::now();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TrustLock dropped = std::move(first).value();
  });
  Result<TrustLock> second = state.lock();
  const auto waited = Clock::now() - start;
  releaser.join();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
}

// Files are made with their directory; a stored root past the reader's bound, or a floor that
// is no time, reads as none.
TEST(TrustState, StoredFilesAndTheirBounds) {
  ScratchDir scratch;
  const TrustState state(scratch.path() + "/trust");
  EXPECT_FALSE(state.storedRoot(64));
  EXPECT_FALSE(state.floor());

  ASSERT_TRUE(state.storeRoot("{\"signed\":1}"));
  Result<std::string> root = state.storedRoot(64);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root.value(), "{\"signed\":1}");
  EXPECT_FALSE(state.storedRoot(5));

  const SystemTime issued = parseRfc3339("2026-05-01T10:00:00Z").value();
  ASSERT_TRUE(state.storeFloor(issued));
  EXPECT_EQ(state.floor(), issued);
  scratch.write("trust/issued", "yesterday");
  EXPECT_FALSE(state.floor());
}

}  // namespace
}  // namespace velto
