#include <fmt/format.h>

#include "publish/commands.hpp"
#include "publish/publisher_files.hpp"
#include "release/signed_manifest.hpp"
#include "signature/ed25519.hpp"
#include "util/clock.hpp"

namespace velto {
namespace {

// Signs the exact bytes of the manifest file with the private key and writes the 64-byte
// signature as <manifest>.sig, replacing an older one. Refuses a manifest whose size or expiry
// a device could not read, or that has expired at now. Returns the signature's path.
Result<std::string> signManifestFile(const std::string& manifestPath,
                                     const std::string& privateKeyPath, SystemTime now) {
  VELTO_TRY_ASSIGN(const std::string pem, readNamedFile("private key", privateKeyPath));
  Result<Ed25519PrivateKey> key = Ed25519PrivateKey::fromPem(pem);
  if (!key) return key.error().context(fmt::format("private key {}", privateKeyPath));
  VELTO_TRY_ASSIGN(const std::string body, readNamedFile("manifest", manifestPath));

  VELTO_TRY_ASSIGN(const std::string signature, key.value().sign(body));
  // The device's own check, with the matching public key: what it would refuse is not signed.
  VELTO_TRY_ASSIGN(const Ed25519PublicKey publicKey, key.value().publicKey());
  if (Result<ManifestLimits> limits = verifySignedManifest(publicKey, body, signature, now);
      !limits) {
    return Error{fmt::format("{}: {}; nothing signed", manifestPath, limits.error().message)};
  }
  const std::string signaturePath = manifestPath + std::string(kSignatureSuffix);
  VELTO_TRY(writeFileAtomically(signaturePath, signature, kPublicFileMode, ExistingFile::kReplace));
  return signaturePath;
}

Status runSign(const ParsedCommand& command) {
  VELTO_TRY_ASSIGN(
      const std::string signature,
      signManifestFile(command.operands.front(), *command.value("key"), wallClockNow()));
  printLine(fmt::format("signature {} (Ed25519, {} bytes)", signature, kEd25519SignatureSize));
  return {};
}

}  // namespace

const CommandDefinition kSignCommand{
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
    },
    runSign};

}  // namespace velto
