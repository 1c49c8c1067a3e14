#include "archive/entry_rules.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

// Where entries land, for the device's extraction directory and for the publisher's check
// (relative to the extraction directory, "."): the one rule both apply.
TEST(EntryTarget, LandsInsideTheTargetDirectoryOrIsRefused) {
  struct Case {
    const char* targetDir;
    const char* name;
    const char* landing;  // nullptr: refused
  };
  const Case cases[] = {
      {"/fsapp/download/extract", "app/miner", "/fsapp/download/extract/app/miner"},
      {"/fsapp/download/extract", "./app//miner/", "/fsapp/download/extract/app/miner"},
      {"/fsapp/download/extract", "app/../miner", "/fsapp/download/extract/miner"},
      {"/fsapp/download/extract", ".", "/fsapp/download/extract"},
      // An absolute name is joined like any other.
      {"/fsapp/download/extract", "/etc/passwd", "/fsapp/download/extract/etc/passwd"},
      {"/fsapp/download/extract", "../escape", nullptr},
      {"/fsapp/download/extract", "app/../../escape", nullptr},
      {"/fsapp/download/extract", "../extract-sibling/x", nullptr},
      {".", "app/miner", "app/miner"},
      {".", "/etc/passwd", "etc/passwd"},
      {".", "..", nullptr},
      {".", "a/../../b", nullptr},
  };
  for (const Case& c : cases) {
    const Result<std::string> landing = entryTarget(c.targetDir, c.name);
    if (c.landing == nullptr) {
      ASSERT_FALSE(landing.ok()) << c.targetDir << " " << c.name;
      EXPECT_EQ(landing.error().message,
                std::string("refusing entry ") + c.name + ": its path leaves the target directory");
    } else {
      ASSERT_TRUE(landing.ok()) << c.targetDir << " " << c.name;
      EXPECT_EQ(landing.value(), c.landing) << c.targetDir << " " << c.name;
    }
  }
}

}  // namespace
}  // namespace velto
