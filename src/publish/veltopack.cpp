#include "publish/veltopack.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "publish/command_line.hpp"
#include "publish/package_build.hpp"
#include "publish/release_signing.hpp"
#include "release/signed_manifest.hpp"
#include "signature/ed25519.hpp"
#include "util/file_system.hpp"
#include "util/rfc3339.hpp"
#include "util/semver.hpp"

namespace velto {
namespace {

constexpr std::string_view kProgram = "veltopack";
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Every line goes out whole, in one write; help texts end in a line end already.
void printText(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }
void printLine(std::string_view text) { printText(std::string(text) + "\n"); }
void printError(std::string_view text) {
  (void)writeAll(STDERR_FILENO,
                 text.ends_with('\n') ? std::string(text) : std::string(text) + "\n");
}

const CommandDefinition kBuild{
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
        {"dako", "VALUE", "manifest member dako, shown in the device's summary"},
        {"miner", "VALUE", "manifest member miner, shown in the device's summary"},
        {"fenu", "VALUE", "manifest member fenu, shown in the device's summary"},
        {"wisk", "VALUE", "manifest member wisk, shown in the device's summary"},
        {"veltoconfig", "VALUE", "manifest member veltoconfig, shown in the device's summary"},
    }};

const CommandDefinition kKeygen{
    "keygen",
    "make an Ed25519 key pair for signing manifests",
    "Makes an Ed25519 key pair for signing manifests: the private key (PEM, mode 0600;\n"
    "keep it off the machines that serve updates) and the public key (PEM), which devices\n"
    "are built with as VELTO_UPDATE_PUBLIC_KEY. Existing files are never overwritten.",
    "",
    0,
    {
        {"private", "FILE", "where the private key goes", true},
        {"public", "FILE", "where the public key goes", true},
    }};

const CommandDefinition kSign{
    "sign",
    "write the detached signature MANIFEST.sig",
    "Signs the exact bytes of MANIFEST and writes the detached signature beside it as\n"
    "MANIFEST.sig: the raw 64-byte Ed25519 signature, which\n"
    "`openssl pkeyutl -verify -pubin -inkey PUBLIC -rawin -in MANIFEST -sigfile MANIFEST.sig`\n"
    "also checks. Any later change to MANIFEST, even of a blank, needs a new signature.",
    "MANIFEST",
    1,
    {
        {"key", "FILE", "the private key (PEM), as keygen writes it", true},
    }};

const CommandDefinition kVerify{
    "verify",
    "check a manifest, its signature and its package as a device would",
    "Checks MANIFEST as a device built with the public key takes it: the signature\n"
    "MANIFEST.sig, the expiry, then the package's size, SHA-256 and entries.",
    "MANIFEST",
    1,
    {
        {"key", "FILE", "the public key (PEM)", true},
        {"package", "FILE", "the package; default the manifest's downfile beside it"},
        {"at", "TIME", "check the expiry at this RFC 3339 time instead of now"},
    }};

const CommandDefinition* const kCommands[] = {&kBuild, &kKeygen, &kSign, &kVerify};

std::string programHelp() {
  std::string text = fmt::format(
      "usage: {} COMMAND [options]\n\n"
      "Builds, signs and checks the update packages and manifests that devices fetch.\n\n"
      "commands:\n",
      kProgram);
  for (const CommandDefinition* command : kCommands) {
    text += fmt::format("  {:<8}{}\n", command->name, command->brief);
  }
  text += fmt::format("\n{} COMMAND --help shows the command's options.\n", kProgram);
  return text;
}

// A time given as seconds since the epoch or as RFC 3339, in whole seconds.
Result<std::int64_t> secondsOf(const std::string& text) {
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return seconds;
  Result<SystemTime> time = parseRfc3339(text);
  if (!time) return Error{fmt::format("{} is neither seconds since the epoch nor RFC 3339", text)};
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
  if (!seconds) return Error{fmt::format("--mtime: {}", seconds.error().message)};
  request.mtime = seconds.value();
  request.expires = command.valueOr("expires", "");

  Config& members = request.members;
  members.Ver = *command.value("version");
  // A device reads a version it cannot parse as 0.0.0, which is never an upgrade: such a
  // release would be built and signed for nothing.
  if (Result<SemVer> version = parseSemVer(members.Ver); !version) {
    return Error{fmt::format("--version: {}", version.error().message)};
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
  Result<PackageRequest> request = buildRequest(command);
  if (!request) return request.error();
  Result<BuiltPackage> built = buildPackage(request.value());
  if (!built) return built.error();
  printLine(fmt::format("package   {} ({} entries, {} bytes)", built.value().packagePath,
                        built.value().entries, built.value().size));
  printLine(fmt::format("sha256    {}", built.value().checksum));
  printLine(fmt::format("manifest  {}", built.value().manifestPath));
  if (built.value().oldSignatureRemoved) {
    printLine(fmt::format("removed   {}{} (signed an earlier manifest)", built.value().manifestPath,
                          kSignatureSuffix));
  }
  return {};
}

Status runKeygen(const ParsedCommand& command) {
  const std::string privatePath = *command.value("private");
  const std::string publicPath = *command.value("public");
  VELTO_TRY(generateKeyFiles(privatePath, publicPath));
  printLine(fmt::format("private key  {} (keep it secret)", privatePath));
  printLine(
      fmt::format("public key   {} (for the device build: VELTO_UPDATE_PUBLIC_KEY)", publicPath));
  return {};
}

Status runSign(const ParsedCommand& command) {
  Result<std::string> signature =
      signManifestFile(command.operands.front(), *command.value("key"), wallClockNow());
  if (!signature) return signature.error();
  printLine(
      fmt::format("signature {} (Ed25519, {} bytes)", signature.value(), kEd25519SignatureSize));
  return {};
}

Status runVerify(const ParsedCommand& command) {
  SystemTime now = wallClockNow();
  if (const std::optional<std::string> at = command.value("at")) {
    Result<SystemTime> parsed = parseRfc3339(*at);
    if (!parsed) return Error{fmt::format("--at: {}", parsed.error().message)};
    now = parsed.value();
  }
  const std::string& manifest = command.operands.front();
  Result<VerifiedRelease> release =
      verifyRelease(manifest, *command.value("key"), command.value("package"), now);
  if (!release) return release.error();
  const VerifiedRelease& good = release.value();
  printLine(fmt::format(
      "{}: signature good, version {}, {}", manifest, good.version,
      good.expires ? "expires " + formatRfc3339(*good.expires) : std::string("does not expire")));
  printLine(fmt::format("{}: {} bytes, SHA-256 as signed, {} entries a device unpacks",
                        good.packagePath, good.packageSize, good.entries));
  return {};
}

Status runCommand(const CommandDefinition& definition, const ParsedCommand& command) {
  if (&definition == &kBuild) return runBuild(command);
  if (&definition == &kKeygen) return runKeygen(command);
  if (&definition == &kSign) return runSign(command);
  return runVerify(command);
}

}  // namespace

int runVeltopack(std::span<const std::string> args) {
  if (args.empty()) {
    printError(programHelp());
    return kUsage;
  }
  const std::string& name = args.front();
  if (name == "--help" || name == "-h" || name == "help") {
    printText(programHelp());
    return 0;
  }
  const CommandDefinition* definition = nullptr;
  for (const CommandDefinition* command : kCommands) {
    if (command->name == name) definition = command;
  }
  if (definition == nullptr) {
    printError(fmt::format("{}: unknown command \"{}\" (see {} --help)", kProgram, name, kProgram));
    return kUsage;
  }
  Result<ParsedCommand> command = parseCommand(*definition, args.subspan(1));
  if (!command) {
    printError(fmt::format("{} {}: {} (see {} {} --help)", kProgram, definition->name,
                           command.error().message, kProgram, definition->name));
    return kUsage;
  }
  if (command.value().help) {
    printText(commandHelp(kProgram, *definition));
    return 0;
  }
  if (Status done = runCommand(*definition, command.value()); !done) {
    printError(fmt::format("{} {}: {}", kProgram, definition->name, done.error().message));
    return kFailed;
  }
  return 0;
}

}  // namespace velto
