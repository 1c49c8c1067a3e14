// The update manifest and the version comparison. The input is decoded as a manifest for both
// programs; then its offered version and each of its lines are read as semantic versions and
// compared with each other.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "release/manifest.hpp"
#include "util/semver.hpp"

namespace velto {
namespace {

constexpr std::size_t kMaxVersions = 8;

bool sameFields(const SemVer& a, const SemVer& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch &&
         a.preRelease == b.preRelease && a.build == b.build;
}

bool sameExceptDate(const Config& a, const Config& b) {
  for (const ManifestMember& member : kManifestMembers) {
    if (member.field != &Config::Date && a.*member.field != b.*member.field) return false;
  }
  return true;
}

void checkManifest(std::string_view text, std::vector<std::string>& versions) {
  const Result<Config> updater = decodeConfig(text, ManifestRecord::kUpdater);
  const Result<Config> launcher = decodeConfig(text, ManifestRecord::kLauncher);
  require(launcher.ok() || !updater.ok(),
          "a manifest the updater takes, the launcher takes too (it only ignores the date)");
  if (launcher) {
    require(launcher.value().Date.empty(), "the launcher's record has no date");
    versions.push_back(launcher.value().Ver);
  }
  if (updater && launcher) {
    require(sameExceptDate(updater.value(), launcher.value()),
            "both programs read the same manifest alike");
  }
  if (updater) {
    // What a publisher would write of it, a device reads back member for member.
    const Result<Config> again = decodeConfig(writeManifest(updater.value(), std::nullopt, ""));
    require(again.ok(), "a written manifest decodes");
    for (const ManifestMember& member : kManifestMembers) {
      require(again.value().*member.field == updater.value().*member.field,
              "a written manifest reads back member for member");
    }
  }
}

// Checks one version on its own and adds it to parsed when it parses.
void checkVersion(const std::string& text, std::vector<SemVer>& parsed) {
  const Result<SemVer> version = parseSemVer(text);
  if (!version) {
    require(version.error().message.starts_with("invalid semantic version "),
            "a refused version says so");
    return;
  }
  const SemVer& v = version.value();
  const std::string printed = toString(v);
  // Only the canonical form is accepted, so printing gives back the very text.
  require(printed == text, "an accepted version prints as written");
  const Result<SemVer> reread = parseSemVer(printed);
  require(reread.ok() && sameFields(reread.value(), v) && compareSemVer(reread.value(), v) == 0,
          "a printed version parses back to the same value");
  require(compareSemVer(v, v) == 0, "a version equals itself");
  SemVer withoutBuild = v;
  withoutBuild.build.clear();
  require(compareSemVer(v, withoutBuild) == 0, "build metadata has no part in precedence");
  parsed.push_back(v);
}

}  // namespace
}  // namespace velto

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  std::string_view text = asText(data, size);
  std::vector<std::string> candidates;
  checkManifest(text, candidates);
  while (!text.empty() && candidates.size() < kMaxVersions) {
    const std::size_t end = text.find('\n');
    candidates.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }

  std::vector<SemVer> versions;
  for (const std::string& candidate : candidates) checkVersion(candidate, versions);
  for (const SemVer& a : versions) {
    for (const SemVer& b : versions) {
      const int ab = compareSemVer(a, b);
      require(ab >= -1 && ab <= 1, "a comparison gives -1, 0 or 1");
      require(compareSemVer(b, a) == -ab, "comparison is antisymmetric");
      const bool samePrecedence = a.major == b.major && a.minor == b.minor && a.patch == b.patch &&
                                  a.preRelease == b.preRelease;
      require((ab == 0) == samePrecedence, "only equal versions up to build metadata compare 0");
      for (const SemVer& c : versions) {
        if (ab <= 0 && compareSemVer(b, c) <= 0) {
          require(compareSemVer(a, c) <= 0, "comparison is transitive");
        }
      }
    }
  }
  return 0;
}
