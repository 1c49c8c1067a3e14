#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/clock.hpp"
#include "util/error.hpp"

namespace velto {

// Makes an Ed25519 key pair: the private key as unencrypted PKCS #8 PEM with mode 0600, the
// public key as PEM with mode 0644. Neither file may exist already: a key is never overwritten.
Status generateKeyFiles(const std::string& privatePath, const std::string& publicPath);

// Signs the exact bytes of the manifest file with the private key and writes the 64-byte
// signature as <manifest>.sig, replacing an older one. Refuses a manifest whose size or expiry
// a device could not read, or that has expired at now. Returns the signature's path.
Result<std::string> signManifestFile(const std::string& manifestPath,
                                     const std::string& privateKeyPath, SystemTime now);

// What verifyRelease found.
struct VerifiedRelease {
  std::string version;
  std::optional<SystemTime> expires;
  std::string packagePath;
  std::uint64_t packageSize = 0;
  std::size_t entries = 0;
};

// Checks a release as a device with the public key would take it, at the time now: the
// signature <manifest>.sig over the manifest's exact bytes, its expiry and size, then the
// package (by default the manifest's downfile beside it): its byte count against size, its
// SHA-256 against checksum, and that it unpacks as the device unpacks it (the compression its
// name says, directories and regular files only, each inside the extraction directory and
// after its own directory's entry).
Result<VerifiedRelease> verifyRelease(const std::string& manifestPath,
                                      const std::string& publicKeyPath,
                                      const std::optional<std::string>& packagePath,
                                      SystemTime now);

}  // namespace velto
