#include "signature/ed25519.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <array>
#include <climits>

#include <fmt/format.h>

#include "openssl/openssl_error.hpp"

namespace velto {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

struct PkeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter>;

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// A memory BIO that reads text; text must outlive it.
Result<Bio> readingBio(std::string_view text) {
  // BIO_new_mem_buf takes an int length and treats a negative one as "read up to the NUL". A text
  // of 2147483648 bytes would turn negative in the cast below, and a view need not end in NUL.
  if (text.size() > INT_MAX) return Error{"key text too long"};
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return openSslError("BIO_new_mem_buf");
  return bio;
}

Result<Bio> writingBio() {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return openSslError("BIO_new");
  return bio;
}

std::string contentOf(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, without a closing NUL, so the content is copied by size
  // before the BIO is freed.
  const long size = BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);  // BIO_get_mem_data, without its cast
  return std::string(data, static_cast<std::size_t>(size));
}

// The PEM readers accept other key types, such as RSA, so the type is checked before a key is
// wrapped.
Status requireEd25519(const Pkey& key) {
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Error{fmt::format("the key is {}, not ED25519", OBJ_nid2sn(EVP_PKEY_get_id(key.get())))};
  }
  return {};
}

// The pass phrase callback of an encrypted key: there is none, so reading it fails.
int noPassPhrase(char*, int, int, void*) { return -1; }

}  // namespace

Result<Ed25519PublicKey> Ed25519PublicKey::fromPem(std::string_view pem) {
  ERR_clear_error();
  VELTO_TRY_ASSIGN(const Bio bio, readingBio(pem));
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassPhrase, nullptr));
  if (!key) return openSslError("no PEM public key");
  VELTO_TRY(requireEd25519(key));
  return Ed25519PublicKey(std::move(key));
}

Result<Ed25519PublicKey> Ed25519PublicKey::fromRaw(std::string_view raw) {
  if (raw.size() != kEd25519PublicKeySize) {
    return Error{
        fmt::format("the public key holds {} bytes, not {}", raw.size(), kEd25519PublicKeySize)};
  }
  ERR_clear_error();
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(raw), raw.size()));
  if (!key) return openSslError("EVP_PKEY_new_raw_public_key");
  return Ed25519PublicKey(std::move(key));
}

Result<std::string> Ed25519PublicKey::raw() const {
  ERR_clear_error();
  std::string raw(kEd25519PublicKeySize, '\0');
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                  &length) != 1 ||
      length != raw.size()) {
    return openSslError("EVP_PKEY_get_raw_public_key");
  }
  return raw;
}

Result<std::string> Ed25519PublicKey::toPem() const {
  VELTO_TRY_ASSIGN(const Bio bio, writingBio());
  if (PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) {
    return openSslError("PEM_write_bio_PUBKEY");
  }
  return contentOf(bio.get());
}

Status Ed25519PublicKey::verify(std::string_view message, std::string_view signature) const {
  // An Ed25519 signature has one fixed length, so any other size gets an error that names both
  // counts.
  if (signature.size() != kEd25519SignatureSize) {
    return Error{fmt::format("the signature holds {} bytes, not {}", signature.size(),
                             kEd25519SignatureSize)};
  }
  ERR_clear_error();
  const MdContext context(EVP_MD_CTX_new());
  if (!context) return openSslError("EVP_MD_CTX_new");
  // Ed25519 hashes the message itself: no digest is named, and the message goes in at once.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    return openSslError("EVP_DigestVerifyInit");
  }
  // 1 means a match, 0 a mismatch, and a negative value another failure. Testing for anything but
  // 1 refuses both of the latter, where a plain truth test would accept a negative result.
  const int verified = EVP_DigestVerify(context.get(), bytes(signature), signature.size(),
                                        bytes(message), message.size());
  // A failed check can leave entries in the error queue; they are dropped so that they do not
  // surface in a later, unrelated report.
  ERR_clear_error();
  if (verified != 1) return Error{"the signature does not match the key and the content"};
  return {};
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::generate() {
  ERR_clear_error();
  const PkeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  if (!context) return openSslError("EVP_PKEY_CTX_new_id");
  if (EVP_PKEY_keygen_init(context.get()) != 1) return openSslError("EVP_PKEY_keygen_init");
  // keygen allocates the key because made is null, and the Pkey below takes ownership of it.
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_keygen(context.get(), &made) != 1) return openSslError("EVP_PKEY_keygen");
  return Ed25519PrivateKey(Pkey(made));
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::fromPem(std::string_view pem) {
  ERR_clear_error();
  VELTO_TRY_ASSIGN(const Bio bio, readingBio(pem));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, nullptr));
  if (!key) return openSslError("no unencrypted PEM private key");
  VELTO_TRY(requireEd25519(key));
  return Ed25519PrivateKey(std::move(key));
}

Result<std::string> Ed25519PrivateKey::toPem() const {
  VELTO_TRY_ASSIGN(const Bio bio, writingBio());
  if (PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return openSslError("PEM_write_bio_PrivateKey");
  }
  return contentOf(bio.get());
}

Result<Ed25519PublicKey> Ed25519PrivateKey::publicKey() const {
  // The public key's own encoding, read back: a key object that holds no private half.
  VELTO_TRY_ASSIGN(const Bio bio, writingBio());
  if (PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) {
    return openSslError("PEM_write_bio_PUBKEY");
  }
  return Ed25519PublicKey::fromPem(contentOf(bio.get()));
}

Result<std::string> Ed25519PrivateKey::sign(std::string_view message) const {
  ERR_clear_error();
  const MdContext context(EVP_MD_CTX_new());
  if (!context) return openSslError("EVP_MD_CTX_new");
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    return openSslError("EVP_DigestSignInit");
  }
  std::string signature(kEd25519SignatureSize, '\0');
  // In and out: the room in the buffer before the call, the bytes written after it.
  std::size_t length = signature.size();
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes(message), message.size()) != 1) {
    return openSslError("EVP_DigestSign");
  }
  signature.resize(length);
  return signature;
}

}  // namespace velto
