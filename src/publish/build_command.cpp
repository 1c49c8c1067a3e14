#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "publish/commands.hpp"
#include "publish/package_build.hpp"
#include "release/signed_manifest.hpp"
#include "util/clock.hpp"
#include "util/rfc3339.hpp"
#include "util/semver.hpp"

namespace velto {
namespace {

// A time given as seconds since the epoch or as RFC 3339, in whole seconds.
Result<std::int64_t> secondsOf(const std::string& text) {
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // A number counts only when it takes up the whole text. "1700000000" is read as seconds, while
  // "2023-11-14T22:13:20Z" stops after 2023, leaves a rest and goes on to the RFC 3339 reading.
  if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return seconds;
  Result<SystemTime> time = parseRfc3339(text);
  if (!time) return Error{fmt::format("{} is neither seconds since the epoch nor RFC 3339", text)};
  // Rounds down, also before 1970: half a second before the epoch becomes -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(time.value().time_since_epoch()).count();
}

Result<PackageRequest> buildRequest(const ParsedCommand& command) {
  PackageRequest request;
  request.sourceDir = *command.value("dir");
  request.outDir = *command.value("out");
  request.manifestName = command.valueOr("manifest", "manifest.json");
  const std::string compression = command.valueOr("compression", "gz");
  if (compression == "gz") {
    request.compression = Compression::kGzip;
  } else if (compression == "xz") {
    request.compression = Compression::kXz;
  } else {
    return Error{fmt::format("unknown compression \"{}\" (gz or xz)", compression)};
  }
  std::optional<std::string> mtime = command.value("mtime");
  if (!mtime) {
    if (const char* epoch = ::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr) mtime = epoch;
  }
  if (!mtime) return Error{"--mtime is needed when SOURCE_DATE_EPOCH is not set"};
  Result<std::int64_t> seconds = secondsOf(*mtime);
  if (!seconds) return seconds.error().context("--mtime");
  request.mtime = seconds.value();
  request.expires = command.valueOr("expires", "");
  request.issued = command.valueOr("issued", formatRfc3339(wallClockNow()));
  request.family = command.valueOr("family", "");

  Config& members = request.members;
  members.Ver = *command.value("version");
  // A device reads a version it cannot parse as 0.0.0, which is never an upgrade: such a
  // release would be built and signed for nothing.
  if (Result<SemVer> version = parseSemVer(members.Ver); !version) {
    return version.error().context("--version");
  }
  members.Url = *command.value("url");
  members.Workdir = *command.value("workdir");
  members.Extractdir = *command.value("extractdir");
  members.Installdir = *command.value("installdir");
  members.Downfile =
      command.valueOr("name", fmt::format("velto-{}.tar.{}", members.Ver, compression));
  members.Date = command.valueOr(
      "date", formatRfc3339(SystemTime(std::chrono::seconds(request.mtime))).substr(0, 10));
  members.Dako = command.valueOr("dako", "");
  members.Miner = command.valueOr("miner", "");
  members.Fenu = command.valueOr("fenu", "");
  members.Wisk = command.valueOr("wisk", "");
  members.Veltoconfig = command.valueOr("veltoconfig", "");
  return request;
}

Status runBuild(const ParsedCommand& command) {
  VELTO_TRY_ASSIGN(const PackageRequest request, buildRequest(command));
  VELTO_TRY_ASSIGN(const BuiltPackage built, buildPackage(request));
  printLine(fmt::format("package   {} ({} entries, {} bytes)", built.packagePath, built.entries,
                        built.size));
  printLine(fmt::format("sha256    {}", built.checksum));
  printLine(fmt::format("manifest  {}", built.manifestPath));
  if (built.oldSignatureRemoved) {
    printLine(fmt::format("removed   {}{} (signed an earlier manifest)", built.manifestPath,
                          kSignatureSuffix));
  }
  return {};
}

}  // namespace

const CommandDefinition kBuildCommand{
    "build",
    "write a package of a directory and its manifest",
    "Writes the package of a directory (tar.gz or tar.xz) and its manifest. The same\n"
    "directory and options give the same bytes: entries sorted by name, every directory\n"
    "before what it holds, owner and group 0, one time for every entry.",
    "",
    0,
    {
        {"dir", "DIR", "the directory whose content the package holds", true},
        {"version", "VERSION", "the version offered, a semantic version such as 1.5.0", true},
        {"url", "URL",
         "where the package is served: the device fetches URL followed by the package name,\n"
         "joined as they stand (so URL usually ends in /)",
         true},
        {"workdir", "DIR", "the device's download directory (manifest member workdir)", true},
        {"extractdir", "DIR", "where the device unpacks, relative to workdir", true},
        {"installdir", "DIR", "the directory of the device's marker file touch.json", true},
        {"out", "DIR", "where the package and the manifest are written (made if missing)", true},
        {"mtime", "TIME",
         "the time every entry carries: seconds since the epoch or RFC 3339;\n"
         "default $SOURCE_DATE_EPOCH, and one of the two is needed"},
        {"compression", "gz|xz", "the package's compression; default gz"},
        {"name", "FILE", "the package's file name; default velto-VERSION.tar.gz (or .tar.xz)"},
        {"manifest", "FILE", "the manifest's file name in --out; default manifest.json"},
        {"date", "TEXT", "the manifest's date; default the day of --mtime, as YYYY-MM-DD (UTC)"},
        {"expires", "TIME",
         "RFC 3339 time from which a device with an update key refuses the manifest;\n"
         "default: it does not expire"},
        {"issued", "TIME",
         "RFC 3339 time the manifest is issued (signed) at; default now. A device\n"
         "refuses a manifest issued before the newest one it has taken"},
        {"family", "bcm|sun8i",
         "the board family the manifest is for; under a root that binds families, a\n"
         "device of another family refuses it. Default: none"},
        {"dako", "VALUE", "manifest member dako, shown in the device's summary"},
        {"miner", "VALUE", "manifest member miner, shown in the device's summary"},
        {"fenu", "VALUE", "manifest member fenu, shown in the device's summary"},
        {"wisk", "VALUE", "manifest member wisk, shown in the device's summary"},
        {"veltoconfig", "VALUE", "manifest member veltoconfig, shown in the device's summary"},
    },
    runBuild};

}  // namespace velto
