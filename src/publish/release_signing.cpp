/*
 * Creates key pairs, signs manifests and checks finished releases. Signing and verifying both work
 * on the manifest's bytes as read from disk and put them through verifySignedManifest with a time
 * the caller supplies, so a signature is written only for a manifest that passes the check
 * verifyRelease begins with. verifyRelease then goes on from the manifest to the package: its
 * size, its digest and, through checkEntries, the archive's entries. The functions share no state
 * but the files, and the first error ends each of them.
 */
#include "publish/release_signing.hpp"

#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "archive/archive_reader.hpp"
#include "digest/file_hash.hpp"
#include "publish/output_file.hpp"
#include "release/manifest.hpp"
#include "release/signed_manifest.hpp"
#include "signature/ed25519.hpp"
#include "util/file_system.hpp"
#include "util/file_text.hpp"
#include "util/path_clean.hpp"

namespace velto {
namespace {

constexpr mode_t kPrivateKeyMode = 0600;
constexpr mode_t kPublicFileMode = 0644;

// Succeeds only when nothing has this name. lstat also finds a dangling symbolic link, and an
// error other than ENOENT, such as a directory that may not be searched, leaves the question open
// and so fails.
Status requireAbsent(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    return Error{fmt::format("{} exists already; a key is never overwritten", path)};
  }
  if (errno != ENOENT) return systemError("stat", path, errno);
  return {};
}

Result<std::string> readFile(std::string_view what, const std::string& path) {
  Result<std::string> content = readWholeFile(path);
  if (!content) return Error{fmt::format("{}: {}", what, content.error().message)};
  return content;
}

// The manifest's members, read by the devices' own rules.
Result<Config> decodePackageMembers(std::string_view body) {
  Result<Config> members = decodeConfig(body);
  if (!members) return Error{fmt::format("manifest: {}", members.error().message)};
  return members;
}

// The match is on the exact ending, case included: "p.tar.gz" gives gzip, while "p.tgz" and
// "p.tar.GZ" are refused.
Result<Compression> compressionOf(const std::string& packagePath) {
  if (packagePath.ends_with(".gz")) return Compression::kGzip;
  if (packagePath.ends_with(".xz")) return Compression::kXz;
  return Error{fmt::format("{}: the device unpacks only names ending in .gz or .xz", packagePath)};
}

// The checks of the device's extractor, made before a device meets them.
Result<std::size_t> checkEntries(const std::string& packagePath) {
  Result<Compression> compression = compressionOf(packagePath);
  if (!compression) return compression.error();
  Result<UniqueFd> file = openForReading(packagePath);
  if (!file) return file.error();
  Result<TarReader> reader = TarReader::open(file.value(), packagePath, compression.value());
  if (!reader) return Error{fmt::format("{}: {}", packagePath, reader.error().message)};
  std::set<std::string> directories;
  std::size_t count = 0;
  for (;;) {
    Result<archive_entry*> next = reader.value().nextEntry();
    if (!next) return Error{fmt::format("{}: {}", packagePath, next.error().message)};
    archive_entry* entry = next.value();
    // A null entry is the end of the archive; an archive without entries gives 0, not an error.
    if (entry == nullptr) return count;
    ++count;
    std::string name = archive_entry_pathname(entry);
    while (name.size() > 1 && name.ends_with('/')) name.pop_back();
    // Trailing slashes are gone by now, so "lib/" is taken as "lib", but a lone "/" is kept and
    // refused here. A name that cleanPath would change is refused too, so the directories set
    // holds each directory in one spelling.
    if (name.starts_with('/') || cleanPath(name) != name || name == ".." ||
        name.starts_with("../")) {
      return Error{fmt::format("entry \"{}\" leaves the extraction directory", name)};
    }
    const mode_t type = archive_entry_filetype(entry);
    // A hard link can carry the regular file type, so the type alone would not reveal it.
    if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFDIR && type != AE_IFREG)) {
      return Error{fmt::format("entry \"{}\" is no directory or regular file", name)};
    }
    // "a/b/c" needs "a/b" listed earlier, and "a/b" needed "a" in its turn, so checking one level
    // covers the whole chain. A top-level name has no parent to wait for.
    const std::string parent = name.find('/') == std::string::npos ? "" : parentDirectory(name);
    if (!parent.empty() && !directories.contains(parent)) {
      return Error{
          fmt::format("entry \"{}\" comes before an entry of its directory {}", name, parent)};
    }
    // Files stay out of the set, so an entry below a file's name is refused.
    if (type == AE_IFDIR) directories.insert(name);
  }
}

}  // namespace

Status generateKeyFiles(const std::string& privatePath, const std::string& publicPath) {
  VELTO_TRY(requireAbsent(privatePath));
  VELTO_TRY(requireAbsent(publicPath));
  Result<Ed25519PrivateKey> key = Ed25519PrivateKey::generate();
  if (!key) return key.error();
  Result<std::string> privatePem = key.value().toPem();
  if (!privatePem) return privatePem.error();
  Result<Ed25519PublicKey> publicKey = key.value().publicKey();
  if (!publicKey) return publicKey.error();
  Result<std::string> publicPem = publicKey.value().toPem();
  if (!publicPem) return publicPem.error();

  // Both PEM texts exist by now, so a failed conversion leaves no file behind. kRefuse repeats the
  // demand of requireAbsent at the time of writing.
  VELTO_TRY(
      writeOutputFile(privatePath, privatePem.value(), kPrivateKeyMode, ExistingFile::kRefuse));
  // Were the private key left behind, requireAbsent would refuse the next run. The write's error
  // is returned even if the removal fails.
  if (Status written =
          writeOutputFile(publicPath, publicPem.value(), kPublicFileMode, ExistingFile::kRefuse);
      !written) {
    (void)removeFile(privatePath);  // half a pair is of no use
    return written;
  }
  return {};
}

Result<std::string> signManifestFile(const std::string& manifestPath,
                                     const std::string& privateKeyPath, SystemTime now) {
  Result<std::string> pem = readFile("private key", privateKeyPath);
  if (!pem) return pem.error();
  Result<Ed25519PrivateKey> key = Ed25519PrivateKey::fromPem(pem.value());
  if (!key) return Error{fmt::format("private key {}: {}", privateKeyPath, key.error().message)};
  Result<std::string> body = readFile("manifest", manifestPath);
  if (!body) return body.error();

  Result<std::string> signature = key.value().sign(body.value());
  if (!signature) return signature.error();
  // The device's own check, with the matching public key: what it would refuse is not signed.
  Result<Ed25519PublicKey> publicKey = key.value().publicKey();
  if (!publicKey) return publicKey.error();
  // The check needs a signature, so signing comes first, but only in memory: on refusal an earlier
  // signature file stays as it was.
  if (Result<ManifestLimits> limits =
          verifySignedManifest(publicKey.value(), body.value(), signature.value(), now);
      !limits) {
    return Error{fmt::format("{}: {}; nothing signed", manifestPath, limits.error().message)};
  }
  const std::string signaturePath = manifestPath + std::string(kSignatureSuffix);
  VELTO_TRY(
      writeOutputFile(signaturePath, signature.value(), kPublicFileMode, ExistingFile::kReplace));
  return signaturePath;
}

Result<VerifiedRelease> verifyRelease(const std::string& manifestPath,
                                      const std::string& publicKeyPath,
                                      const std::optional<std::string>& packagePath,
                                      SystemTime now) {
  Result<std::string> pem = readFile("public key", publicKeyPath);
  if (!pem) return pem.error();
  Result<Ed25519PublicKey> key = Ed25519PublicKey::fromPem(pem.value());
  if (!key) return Error{fmt::format("public key {}: {}", publicKeyPath, key.error().message)};
  Result<std::string> body = readFile("manifest", manifestPath);
  if (!body) return body.error();
  Result<std::string> signature =
      readFile("signature", manifestPath + std::string(kSignatureSuffix));
  if (!signature) return signature.error();

  // The signature is checked before the members are decoded, so version, downfile and checksum
  // come from signed bytes.
  Result<ManifestLimits> limits =
      verifySignedManifest(key.value(), body.value(), signature.value(), now);
  if (!limits) return Error{fmt::format("{}: {}", manifestPath, limits.error().message)};
  Result<Config> members = decodePackageMembers(body.value());
  if (!members) return members.error();

  VerifiedRelease release;
  release.version = members.value().Ver;
  release.expires = limits.value().expires;
  if (packagePath) {
    release.packagePath = *packagePath;
  } else {
    if (members.value().Downfile.empty() ||
        members.value().Downfile.find('/') != std::string::npos) {
      return Error{fmt::format("the manifest's downfile \"{}\" is no plain file name",
                               members.value().Downfile)};
    }
    release.packagePath = joinPath(parentDirectory(manifestPath), members.value().Downfile);
  }

  struct stat status {};
  if (::stat(release.packagePath.c_str(), &status) != 0) {
    return systemError("package", release.packagePath, errno);
  }
  release.packageSize = static_cast<std::uint64_t>(status.st_size);
  // The size is optional in the manifest; without it this comparison is skipped. It comes before
  // the hash because it needs no read of the file's content.
  if (limits.value().packageSize && *limits.value().packageSize != release.packageSize) {
    return Error{fmt::format("{} holds {} bytes; the manifest says {}", release.packagePath,
                             release.packageSize, *limits.value().packageSize)};
  }
  Result<std::string> digest = generateFileHash(release.packagePath);
  if (!digest) return digest.error();
  // The texts are compared exactly: the same digest in another letter case does not match.
  if (digest.value() != members.value().Checksum) {
    return Error{fmt::format("{}: SHA-256 {}, the manifest's checksum is \"{}\"",
                             release.packagePath, digest.value(), members.value().Checksum)};
  }
  // This comes last since it decompresses the package: a wrong size or digest is reported without
  // that work.
  Result<std::size_t> entries = checkEntries(release.packagePath);
  if (!entries) return entries.error();
  release.entries = entries.value();
  return release;
}

}  // namespace velto
