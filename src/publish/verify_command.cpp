/*
 * Checks a finished release from the publisher's side, in the order signature, size, digest,
 * archive entries, and stops at the first that fails. runVerify turns the options into a single
 * check function, backed either by one public key or by the root document reached through the
 * chain, and hands it to verifyRelease. That function knows nothing of keys or roots: it gives the
 * check the manifest's bytes and gets back the limits it then holds the package to. The key or
 * root stays in runVerify, which must outlive the check that refers to it.
 */
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "archive/archive_reader.hpp"
#include "archive/entry_rules.hpp"
#include "digest/file_hash.hpp"
#include "publish/commands.hpp"
#include "publish/publisher_files.hpp"
#include "publish/trust_files.hpp"
#include "release/manifest.hpp"
#include "release/root_document.hpp"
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
  // The three optional members are copied from the limits the check returns; an empty one means
  // the check reported none, and it is left out of the printed line or shown as no expiry.
  std::optional<SystemTime> issued;
  std::optional<std::string> family;
  // The path given with --package, or else the downfile joined to the manifest's directory.
  std::string packagePath;
  std::uint64_t packageSize = 0;
  // Counts directories as well as regular files.
  std::size_t entries = 0;
};

// The manifest's members, read by the devices' own rules.
Result<Config> decodePackageMembers(std::string_view body) {
  Result<Config> members = decodeConfig(body);
  if (!members) return members.error().context("manifest");
  return members;
}

Result<Compression> compressionOf(const std::string& packagePath) {
  // Only the ending of the name decides, not the content, and case matters. With --package it is
  // that file's own name that counts, not the manifest's downfile.
  if (packagePath.ends_with(".gz")) return Compression::kGzip;
  if (packagePath.ends_with(".xz")) return Compression::kXz;
  return Error{fmt::format("{}: the device unpacks only names ending in .gz or .xz", packagePath)};
}

// The checks of the device's extractor, made before a device meets them.
Result<std::size_t> checkEntries(const std::string& packagePath) {
  VELTO_TRY_ASSIGN(const Compression compression, compressionOf(packagePath));
  VELTO_TRY_ASSIGN(const UniqueFd file, openForReading(packagePath));
  // The descriptor is declared before the reader, so it stays open for as long as the reader
  // exists.
  Result<TarReader> reader = TarReader::open(file, packagePath, compression);
  if (!reader) return reader.error().context(packagePath);
  std::set<std::string> directories;
  std::size_t count = 0;
  for (;;) {
    Result<archive_entry*> next = reader.value().nextEntry();
    if (!next) return next.error().context(packagePath);
    archive_entry* entry = next.value();
    // A null entry is the end of the archive; an archive with no entries passes with a count of 0.
    if (entry == nullptr) return count;
    ++count;
    const char* const pathname = archive_entry_pathname(entry);
    // A string_view must not be built from a null pointer, so an entry without a path name is
    // judged as an empty name.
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
    // Only the direct parent is looked up: bin/app needs an earlier directory entry bin, while app
    // at the top level needs none. Directories are held to this as well as files.
    if (!parent.empty() && !directories.contains(parent)) {
      return Error{
          fmt::format("entry \"{}\" comes before an entry of its directory {}", written, parent)};
    }
    // Added only after its own parent was found, so nested directories must come outermost first:
    // a, then a/b, then a/b/c. A regular file is never recorded, so it cannot serve as a parent.
    if (kind == EntryKind::kDirectory) directories.insert(name);
  }
}

// The device's check of a manifest's bytes and its signature file's.
using ManifestCheck =
    std::function<Result<ManifestLimits>(std::string_view body, std::string_view signature)>;

// Checks a release as a device would take it: the signature file <manifest>.sig over the
// manifest's exact bytes, with its limits, by check; then the package (by default the
// manifest's downfile beside it): its byte count against size, its SHA-256 against checksum,
// and that it unpacks as the device unpacks it (the compression its name says, directories and
// regular files only, each inside the extraction directory and after its own directory's entry).
Result<VerifiedRelease> verifyRelease(const std::string& manifestPath, const ManifestCheck& check,
                                      const std::optional<std::string>& packagePath) {
  // The manifest is read once, and the same bytes go to the check and to the decoder, so the
  // members used below are those the signature covers.
  VELTO_TRY_ASSIGN(const std::string body, readNamedFile("manifest", manifestPath));
  VELTO_TRY_ASSIGN(const std::string signature,
                   readNamedFile("signature", manifestPath + std::string(kSignatureSuffix)));

  // Must come before the members are decoded: the version, downfile and checksum are taken only
  // from a body the check has accepted.
  Result<ManifestLimits> limits = check(body, signature);
  if (!limits) return limits.error().context(manifestPath);
  VELTO_TRY_ASSIGN(const Config members, decodePackageMembers(body));

  VerifiedRelease release;
  release.version = members.Ver;
  release.expires = limits.value().expires;
  release.issued = limits.value().issued;
  release.family = limits.value().family;
  if (packagePath) {
    release.packagePath = *packagePath;
  } else {
    // Looked at only when no package path was given. A name with a slash could point outside the
    // manifest's directory; a plain one such as a.tar.gz is looked for beside the manifest.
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
  // The size is optional: when the limits hold none, the digest alone decides. A wrong size is
  // found here without reading the whole package.
  if (limits.value().packageSize && *limits.value().packageSize != release.packageSize) {
    return Error{fmt::format("{} holds {} bytes; the manifest says {}", release.packagePath,
                             release.packageSize, *limits.value().packageSize)};
  }
  VELTO_TRY_ASSIGN(const std::string digest, generateFileHash(release.packagePath));
  // Compared as text, so the checksum must be spelled exactly as generateFileHash spells a digest.
  if (digest != members.Checksum) {
    return Error{fmt::format("{}: SHA-256 {}, the manifest's checksum is \"{}\"",
                             release.packagePath, digest, members.Checksum)};
  }
  // Comes last, so the archive is opened only once size and digest agree with the manifest.
  VELTO_TRY_ASSIGN(release.entries, checkEntries(release.packagePath));
  return release;
}

// The root a device of this root would trust after taking every next version in chainDir
// (named <version>.json, as beside the boards' manifests): each one accepted is printed.
Result<RootDocument> walkRootChain(const std::string& rootPath,
                                   const std::optional<std::string>& chainDir) {
  VELTO_TRY_ASSIGN(RootDocument root, readRootFile(rootPath));
  // readRootFile checks only the shape, so the starting root's signatures are checked here, before
  // any later version is judged by it.
  if (Status signedBy = checkRootSignatures(root); !signedBy) {
    return signedBy.error().context(fmt::format("{}: version {}", rootPath, root.version));
  }
  printLine(fmt::format("root {}: {}", rootPath, describeRoot(root)));
  if (!chainDir) return root;
  for (std::size_t step = 1;; ++step) {
    // The name follows from the version reached so far: from version 3 the walk looks for 4.json,
    // then 5.json. A gap ends it, so 6.json is not looked at when 5.json is missing.
    const std::string path = joinPath(*chainDir, fmt::format("{}.json", root.version + 1));
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      // A missing file is the normal end of the walk; any other stat failure is an error, since a
      // next version might exist unseen.
      if (errno == ENOENT) return root;
      return systemError("stat", path, errno);
    }
    VELTO_TRY_ASSIGN(const std::string text, readNamedFile("root document", path));
    // Each document is judged by the root before it, not by the first one. A refusal fails the
    // whole command instead of falling back to the last good root.
    Result<RootDocument> next = acceptNextRoot(root, text);
    if (!next) return next.error().context(path);
    root = std::move(next).value();
    // The walk goes on past the device's limit and only remarks on it, once: step starts at 1, so
    // with a limit of 5 the remark stands on the sixth root taken and not on later ones.
    printLine(fmt::format(
        "root {}: {}{}", path, describeRoot(root),
        step == kRootStepsPerRun + 1
            ? fmt::format(" (more than the {} steps a device takes in one run)", kRootStepsPerRun)
            : std::string()));
  }
}

Status runVerify(const ParsedCommand& command) {
  VELTO_TRY_ASSIGN(const SystemTime now, timeOption(command, "at", wallClockNow()));
  const std::optional<std::string> keyPath = command.value("key");
  const std::optional<std::string> rootPath = command.value("root");
  // Equal means both options were given or neither was.
  if (keyPath.has_value() == rootPath.has_value()) {
    return Error{"give either --key (a single-key device) or --root (a device with a root)"};
  }
  // These options have no effect with a single key, so they are refused there instead of being
  // silently ignored.
  for (const std::string_view rootOnly : {"chain", "family", "floor"}) {
    if (keyPath && command.value(rootOnly)) {
      return Error{fmt::format("--{} goes with --root", rootOnly)};
    }
  }
  ManifestCheck check;
  // Declared outside the branches because the check functions hold them by reference and are
  // called after the branch has ended.
  std::optional<Ed25519PublicKey> key;
  std::optional<RootDocument> root;
  if (keyPath) {
    VELTO_TRY_ASSIGN(const std::string pem, readNamedFile("public key", *keyPath));
    Result<Ed25519PublicKey> read = Ed25519PublicKey::fromPem(pem);
    if (!read) return read.error().context(fmt::format("public key {}", *keyPath));
    key = std::move(read).value();
    check = [&](std::string_view body, std::string_view signature) {
      return verifySignedManifest(*key, body, signature, now);
    };
  } else {
    // An empty family stands for unknown and skips the name check.
    const std::string family = command.valueOr("family", "");
    if (!family.empty() && !isBoardFamily(family)) {
      return Error{fmt::format("--family \"{}\" is none of bcm, sun8i", family)};
    }
    std::optional<SystemTime> floor;
    // Asked for first, so that a missing option leaves the floor empty; timeOption alone would
    // give back now as its fallback.
    if (command.value("floor")) {
      VELTO_TRY_ASSIGN(floor, timeOption(command, "floor", now));
    }
    VELTO_TRY_ASSIGN(root, walkRootChain(*rootPath, command.value("chain")));
    // family and floor are copied because they are local to this branch and gone when check is
    // called; root and now belong to the function and are held by reference.
    check = [&, family, floor](std::string_view body, std::string_view signature) {
      return verifyManifest(*root, family, body, signature, now, floor);
    };
  }
  // Relies on the parser having held the operands to the one that kVerifyCommand asks for; front
  // on an empty list is undefined.
  const std::string& manifest = command.operands.front();
  VELTO_TRY_ASSIGN(const VerifiedRelease good,
                   verifyRelease(manifest, check, command.value("package")));
  std::string members;
  if (good.issued) members += ", issued " + formatRfc3339(*good.issued);
  if (good.family) members += ", for family " + *good.family;
  // Printed only after the package has passed too, so a good signature over a wrong package gives
  // the error alone, after any root lines already printed.
  printLine(fmt::format(
      "{}: signature good, version {}, {}{}", manifest, good.version,
      good.expires ? "expires " + formatRfc3339(*good.expires) : std::string("does not expire"),
      members));
  printLine(fmt::format("{}: {} bytes, SHA-256 as signed, {} entries a device unpacks",
                        good.packagePath, good.packageSize, good.entries));
  return {};
}

}  // namespace

// The option names below must match the strings runVerify looks up.
const CommandDefinition kVerifyCommand{
    "verify",
    "check a manifest, its signature and its package as a device would",
    "Checks MANIFEST as a device takes it: the signature file MANIFEST.sig, the expiry,\n"
    "then the package's size, SHA-256 and entries. The device is one built with the\n"
    "public key (--key), or one built with a root document (--root) that takes each next\n"
    "version of the root in --chain first, as it finds them beside its manifest, and then\n"
    "checks the manifest by the newest root's release role and rules.",
    "MANIFEST",
    1,
    {
        {"key", "FILE", "the public key (PEM) of a single-key device"},
        {"root", "FILE", "the root document a device is built with"},
        {"chain", "DIR", "the directory of the next root versions, 2.json, 3.json, ..."},
        {"family", "bcm|sun8i", "the device's board family; default unknown"},
        {"floor", "TIME", "the newest issued time the device has taken; default none"},
        {"package", "FILE", "the package; default the manifest's downfile beside it"},
        {"at", "TIME", "check the expiry at this RFC 3339 time instead of now"},
    },
    runVerify};

}  // namespace velto
