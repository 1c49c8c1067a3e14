#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velto {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Sole owner of an OpenSSL key.
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// An Ed25519 signature is always this long.
inline constexpr std::size_t kEd25519SignatureSize = 64;
// And a public key in its raw form (RFC 8032), without any encoding around it.
inline constexpr std::size_t kEd25519PublicKeySize = 32;

// The public half of an Ed25519 key pair: checks signatures. Errors carry OpenSSL's text.
class Ed25519PublicKey {
 public:
  // Reads a PEM "PUBLIC KEY" block (SubjectPublicKeyInfo) holding an Ed25519 key; any other
  // text or key type fails.
  static Result<Ed25519PublicKey> fromPem(std::string_view pem);
  // Takes the key's raw kEd25519PublicKeySize bytes; any other length fails.
  static Result<Ed25519PublicKey> fromRaw(std::string_view raw);

  // The key's raw kEd25519PublicKeySize bytes.
  [[nodiscard]] Result<std::string> raw() const;

  // The key as a PEM "PUBLIC KEY" block, which fromPem and `openssl pkey -pubin` read.
  [[nodiscard]] Result<std::string> toPem() const;

  // Succeeds only when signature is this key's pure Ed25519 signature of exactly message.
  [[nodiscard]] Status verify(std::string_view message, std::string_view signature) const;

 private:
  friend class Ed25519PrivateKey;
  explicit Ed25519PublicKey(Pkey key) : key_(std::move(key)) {}
  Pkey key_;
};

// The private half of an Ed25519 key pair: makes signatures.
class Ed25519PrivateKey {
 public:
  // A new key pair from OpenSSL's random generator.
  static Result<Ed25519PrivateKey> generate();

  // Reads an unencrypted PEM "PRIVATE KEY" block (PKCS #8) holding an Ed25519 key, as
  // `openssl genpkey -algorithm ed25519` writes it. An encrypted key fails: nothing here asks
  // for a pass phrase.
  static Result<Ed25519PrivateKey> fromPem(std::string_view pem);

  // The key as an unencrypted PEM "PRIVATE KEY" block.
  [[nodiscard]] Result<std::string> toPem() const;

  // The matching public key.
  [[nodiscard]] Result<Ed25519PublicKey> publicKey() const;

  // The pure Ed25519 signature of message: kEd25519SignatureSize bytes.
  [[nodiscard]] Result<std::string> sign(std::string_view message) const;

 private:
  explicit Ed25519PrivateKey(Pkey key) : key_(std::move(key)) {}
  Pkey key_;
};

}  // namespace velto
