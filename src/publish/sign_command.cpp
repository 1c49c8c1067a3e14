#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "publish/commands.hpp"
#include "publish/publisher_files.hpp"
#include "publish/trust_files.hpp"
#include "release/signature_file.hpp"
#include "release/signed_manifest.hpp"
#include "signature/ed25519.hpp"
#include "util/clock.hpp"

namespace velto {
namespace {

// The signatures of the keyed signature file at path; none when there is no file.
Result<std::vector<KeyedSignature>> keyedSignaturesAt(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::vector<KeyedSignature>{};
    return systemError("stat", path, errno);
  }
  VELTO_TRY_ASSIGN(const std::string text, readNamedFile("signature", path));
  Result<std::vector<KeyedSignature>> read = parseSignatureFile(text);
  if (!read) return read.error().context(path);
  std::vector<KeyedSignature> signatures = std::move(read).value();
  if (std::ranges::any_of(signatures, [](const KeyedSignature& s) { return s.keyid.empty(); })) {
    return Error{
        fmt::format("{} holds a raw signature; sign with --form raw, or remove it first", path)};
  }
  return signatures;
}

// Signs the exact bytes of the manifest file with the private key and writes <manifest>.sig:
// in the raw form the 64-byte signature, replacing an older file; in the keyed form the
// signature file with this key's signature added to those there. Refuses a manifest whose
// limits a device could not read, or that has expired at now. Returns the signature's path and
// the number of signatures it holds.
Result<std::pair<std::string, std::size_t>> signManifestFile(const std::string& manifestPath,
                                                             const std::string& privateKeyPath,
                                                             bool keyed, SystemTime now) {
  VELTO_TRY_ASSIGN(const Ed25519PrivateKey key, readPrivateKeyFile(privateKeyPath));
  VELTO_TRY_ASSIGN(const std::string body, readNamedFile("manifest", manifestPath));

  VELTO_TRY_ASSIGN(const std::string signature, key.sign(body));
  // The device's own check, with the matching public key: what it would refuse is not signed.
  VELTO_TRY_ASSIGN(const Ed25519PublicKey publicKey, key.publicKey());
  if (Result<ManifestLimits> limits = verifySignedManifest(publicKey, body, signature, now);
      !limits) {
    return Error{fmt::format("{}: {}; nothing signed", manifestPath, limits.error().message)};
  }
  const std::string signaturePath = manifestPath + std::string(kSignatureSuffix);
  if (!keyed) {
    VELTO_TRY(
        writeFileAtomically(signaturePath, signature, kPublicFileMode, ExistingFile::kReplace));
    return std::pair{signaturePath, std::size_t{1}};
  }
  VELTO_TRY_ASSIGN(std::vector<KeyedSignature> signatures, keyedSignaturesAt(signaturePath));
  VELTO_TRY_ASSIGN(const std::string keyid, keyIdOfPrivate(key));
  if (std::ranges::any_of(signatures, [&](const KeyedSignature& s) { return s.keyid == keyid; })) {
    return Error{fmt::format("{} holds a signature of key {} already", signaturePath, keyid)};
  }
  if (signatures.size() >= kMaxSignatures) {
    return Error{fmt::format("{} holds {} signatures, the most a device reads", signaturePath,
                             signatures.size())};
  }
  signatures.push_back({keyid, signature});
  VELTO_TRY(writeFileAtomically(signaturePath, writeSignatureFile(signatures), kPublicFileMode,
                                ExistingFile::kReplace));
  return std::pair{signaturePath, signatures.size()};
}

Status runSign(const ParsedCommand& command) {
  const std::string form = command.valueOr("form", "raw");
  if (form != "raw" && form != "keyed") {
    return Error{fmt::format("--form \"{}\" is neither raw nor keyed", form)};
  }
  VELTO_TRY_ASSIGN(const auto written,
                   signManifestFile(command.operands.front(), *command.value("key"),
                                    form == "keyed", wallClockNow()));
  if (form == "raw") {
    printLine(
        fmt::format("signature {} (Ed25519, {} bytes)", written.first, kEd25519SignatureSize));
  } else {
    printLine(fmt::format("signature {} (Ed25519, {} keyed signature{})", written.first,
                          written.second, written.second == 1 ? "" : "s"));
  }
  return {};
}

}  // namespace

const CommandDefinition kSignCommand{
    "sign",
    "write the detached signature MANIFEST.sig",
    "Signs the exact bytes of MANIFEST and writes the detached signature beside it as\n"
    "MANIFEST.sig: the raw 64-byte Ed25519 signature, which\n"
    "`openssl pkeyutl -verify -pubin -inkey PUBLIC -rawin -in MANIFEST -sigfile MANIFEST.sig`\n"
    "also checks. Any later change to MANIFEST, even of a blank, needs a new signature.\n"
    "With --form keyed, the signature is added to those in MANIFEST.sig instead, with its\n"
    "key's id, for a root whose release role needs several keys: each holder signs in turn.",
    "MANIFEST",
    1,
    {
        {"key", "FILE", "the private key (PEM), as keygen writes it", true},
        {"form", "raw|keyed",
         "raw: MANIFEST.sig is this signature alone (default); keyed: it is added to the\n"
         "signature file's list"},
    },
    runSign};

}  // namespace velto
