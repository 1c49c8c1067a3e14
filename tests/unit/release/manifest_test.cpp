#include "release/manifest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "release/signed_manifest.hpp"

namespace velto {
namespace {

// Each member holds its own key, so that a member written or read into another field shows.
Config everyMember() {
  Config config;
  for (const ManifestMember& member : kManifestMembers) config.*member.field = member.key;
  return config;
}

// What a publisher writes is what a device reads, member for member; the launcher's record
// has no date.
TEST(Manifest, WrittenManifestReadsBackInEveryRecord) {
  const Config written = everyMember();
  const std::string text = writeManifest(written, 1234, "2030-01-01T00:00:00Z");
  const Result<Config> updater = decodeConfig(text, ManifestRecord::kUpdater);
  const Result<Config> launcher = decodeConfig(text, ManifestRecord::kLauncher);
  ASSERT_TRUE(updater.ok() && launcher.ok()) << text;
  for (const ManifestMember& member : kManifestMembers) {
    EXPECT_EQ(updater.value().*member.field, member.key);
    EXPECT_EQ(launcher.value().*member.field, member.key == "date" ? "" : member.key);
  }
  const Result<ManifestLimits> limits = decodeManifestLimits(text);
  ASSERT_TRUE(limits.ok());
  EXPECT_EQ(limits.value().packageSize, 1234u);
  EXPECT_TRUE(limits.value().expires.has_value());
}

// One member a line in the table's order, the signed manifest's members last and only when
// given, and a line end.
TEST(Manifest, WrittenInTheTablesOrder) {
  const std::string plain = writeManifest(everyMember(), std::nullopt, "");
  ASSERT_TRUE(plain.ends_with("}\n"));
  std::vector<std::string> keys;
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(plain);
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  std::vector<std::string> expected;
  for (const ManifestMember& member : kManifestMembers) expected.emplace_back(member.key);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(plain.find("\"size\""), std::string::npos);

  const std::string sized = writeManifest(everyMember(), 0, "");
  EXPECT_NE(sized.find("\n    \"size\": 0\n}"), std::string::npos) << sized;
}

}  // namespace
}  // namespace velto
