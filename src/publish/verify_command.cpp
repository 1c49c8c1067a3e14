#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "archive/archive_reader.hpp"
#include "archive/entry_rules.hpp"
#include "digest/file_hash.hpp"
#include "publish/commands.hpp"
#include "publish/publisher_files.hpp"
#include "release/manifest.hpp"
#include "release/signed_manifest.hpp"
#include "signature/ed25519.hpp"
#include "util/clock.hpp"
#include "util/file_system.hpp"
#include "util/file_text.hpp"
#include "util/path_clean.hpp"
#include "util/rfc3339.hpp"

namespace velto {
namespace {

// What verifyRelease found.
struct VerifiedRelease {
  std::string version;
  std::optional<SystemTime> expires;
  std::string packagePath;
  std::uint64_t packageSize = 0;
  std::size_t entries = 0;
};

// The manifest's members, read by the devices' own rules.
Result<Config> decodePackageMembers(std::string_view body) {
  Result<Config> members = decodeConfig(body);
  if (!members) return members.error().context("manifest");
  return members;
}

Result<Compression> compressionOf(const std::string& packagePath) {
  if (packagePath.ends_with(".gz")) return Compression::kGzip;
  if (packagePath.ends_with(".xz")) return Compression::kXz;
  return Error{fmt::format("{}: the device unpacks only names ending in .gz or .xz", packagePath)};
}

// The checks of the device's extractor, made before a device meets them.
Result<std::size_t> checkEntries(const std::string& packagePath) {
  VELTO_TRY_ASSIGN(const Compression compression, compressionOf(packagePath));
  VELTO_TRY_ASSIGN(const UniqueFd file, openForReading(packagePath));
  Result<TarReader> reader = TarReader::open(file, packagePath, compression);
  if (!reader) return reader.error().context(packagePath);
  std::set<std::string> directories;
  std::size_t count = 0;
  for (;;) {
    Result<archive_entry*> next = reader.value().nextEntry();
    if (!next) return next.error().context(packagePath);
    archive_entry* entry = next.value();
    if (entry == nullptr) return count;
    ++count;
    const char* const pathname = archive_entry_pathname(entry);
    const std::string_view written = pathname != nullptr ? pathname : "";
    // Where the device's extractor puts it, relative to its extraction directory.
    VELTO_TRY_ASSIGN(const std::string name, entryTarget(".", written));
    const EntryKind kind = entryKind(entry);
    // The device would skip such an entry: in a release, that is a mistake of its maker.
    if (kind == EntryKind::kOther) {
      return Error{fmt::format("entry \"{}\" is no directory or regular file", written)};
    }
    // The extractor makes no file's directory: it must come first.
    const std::string parent = name.find('/') == std::string::npos ? "" : parentDirectory(name);
    if (!parent.empty() && !directories.contains(parent)) {
      return Error{
          fmt::format("entry \"{}\" comes before an entry of its directory {}", written, parent)};
    }
    if (kind == EntryKind::kDirectory) directories.insert(name);
  }
}

// Checks a release as a device with the public key would take it, at the time now: the
// signature <manifest>.sig over the manifest's exact bytes, its expiry and size, then the
// package (by default the manifest's downfile beside it): its byte count against size, its
// SHA-256 against checksum, and that it unpacks as the device unpacks it (the compression its
// name says, directories and regular files only, each inside the extraction directory and
// after its own directory's entry).
Result<VerifiedRelease> verifyRelease(const std::string& manifestPath,
                                      const std::string& publicKeyPath,
                                      const std::optional<std::string>& packagePath,
                                      SystemTime now) {
  VELTO_TRY_ASSIGN(const std::string pem, readNamedFile("public key", publicKeyPath));
  Result<Ed25519PublicKey> key = Ed25519PublicKey::fromPem(pem);
  if (!key) return key.error().context(fmt::format("public key {}", publicKeyPath));
  VELTO_TRY_ASSIGN(const std::string body, readNamedFile("manifest", manifestPath));
  VELTO_TRY_ASSIGN(const std::string signature,
                   readNamedFile("signature", manifestPath + std::string(kSignatureSuffix)));

  Result<ManifestLimits> limits = verifySignedManifest(key.value(), body, signature, now);
  if (!limits) return limits.error().context(manifestPath);
  VELTO_TRY_ASSIGN(const Config members, decodePackageMembers(body));

  VerifiedRelease release;
  release.version = members.Ver;
  release.expires = limits.value().expires;
  if (packagePath) {
    release.packagePath = *packagePath;
  } else {
    if (members.Downfile.empty() || members.Downfile.find('/') != std::string::npos) {
      return Error{
          fmt::format("the manifest's downfile \"{}\" is no plain file name", members.Downfile)};
    }
    release.packagePath = joinPath(parentDirectory(manifestPath), members.Downfile);
  }

  struct stat status {};
  if (::stat(release.packagePath.c_str(), &status) != 0) {
    return systemError("package", release.packagePath, errno);
  }
  release.packageSize = static_cast<std::uint64_t>(status.st_size);
  if (limits.value().packageSize && *limits.value().packageSize != release.packageSize) {
    return Error{fmt::format("{} holds {} bytes; the manifest says {}", release.packagePath,
                             release.packageSize, *limits.value().packageSize)};
  }
  VELTO_TRY_ASSIGN(const std::string digest, generateFileHash(release.packagePath));
  if (digest != members.Checksum) {
    return Error{fmt::format("{}: SHA-256 {}, the manifest's checksum is \"{}\"",
                             release.packagePath, digest, members.Checksum)};
  }
  VELTO_TRY_ASSIGN(release.entries, checkEntries(release.packagePath));
  return release;
}

Status runVerify(const ParsedCommand& command) {
  SystemTime now = wallClockNow();
  if (const std::optional<std::string> at = command.value("at")) {
    Result<SystemTime> parsed = parseRfc3339(*at);
    if (!parsed) return parsed.error().context("--at");
    now = parsed.value();
  }
  const std::string& manifest = command.operands.front();
  VELTO_TRY_ASSIGN(const VerifiedRelease good,
                   verifyRelease(manifest, *command.value("key"), command.value("package"), now));
  printLine(fmt::format(
      "{}: signature good, version {}, {}", manifest, good.version,
      good.expires ? "expires " + formatRfc3339(*good.expires) : std::string("does not expire")));
  printLine(fmt::format("{}: {} bytes, SHA-256 as signed, {} entries a device unpacks",
                        good.packagePath, good.packageSize, good.entries));
  return {};
}

}  // namespace

const CommandDefinition kVerifyCommand{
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
    },
    runVerify};

}  // namespace velto
