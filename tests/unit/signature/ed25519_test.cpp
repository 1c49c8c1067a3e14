#include "signature/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto {
namespace {

// RFC 8032, section 7.1, test 1: a known key, the empty message and its signature.
constexpr const char* kRfcPrivatePem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kRfcPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kRfcSignatureHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
    "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

TEST(Ed25519, SignsAsRfc8032) {
  const Ed25519PrivateKey key = Ed25519PrivateKey::fromPem(kRfcPrivatePem).value();
  EXPECT_EQ(key.sign("").value(), fromHex(kRfcSignatureHex));
  EXPECT_EQ(key.publicKey().value().toPem().value(), kRfcPublicPem);
  EXPECT_EQ(key.toPem().value(), kRfcPrivatePem);
  const Ed25519PublicKey publicKey = Ed25519PublicKey::fromPem(kRfcPublicPem).value();
  EXPECT_TRUE(publicKey.verify("", fromHex(kRfcSignatureHex)).ok());
}

TEST(Ed25519, GeneratedPairRoundTripsThroughPem) {
  const Ed25519PrivateKey key = Ed25519PrivateKey::generate().value();
  const std::string message = "{\"ver\": \"1.5.0\"}\n";
  const std::string signature = key.sign(message).value();
  ASSERT_EQ(signature.size(), kEd25519SignatureSize);

  const Ed25519PublicKey publicKey =
      Ed25519PublicKey::fromPem(key.publicKey().value().toPem().value()).value();
  EXPECT_TRUE(publicKey.verify(message, signature).ok());
  const Ed25519PrivateKey reread = Ed25519PrivateKey::fromPem(key.toPem().value()).value();
  EXPECT_EQ(reread.sign(message).value(), signature);  // Ed25519 signatures are deterministic
  // A fresh pair is another key.
  EXPECT_FALSE(
      Ed25519PrivateKey::generate().value().publicKey().value().verify(message, signature).ok());
}

TEST(Ed25519, VerifyRefuses) {
  const Ed25519PrivateKey key = Ed25519PrivateKey::fromPem(kRfcPrivatePem).value();
  const Ed25519PublicKey publicKey = key.publicKey().value();
  const std::string message = "manifest bytes";
  const std::string signature = key.sign(message).value();
  std::string flipped = signature;
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);

  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    const char* error;
  };
  const Case cases[] = {
      {"other message", "manifest bytes ", signature, "does not match"},
      {"flipped bit", message, flipped, "does not match"},
      {"empty signature", message, "", "holds 0 bytes, not 64"},
      {"signature and more", message, signature + "\n", "holds 65 bytes, not 64"},
      {"signature of the empty message", message, fromHex(kRfcSignatureHex), "does not match"},
  };
  for (const Case& c : cases) {
    const Status verified = publicKey.verify(c.message, c.signature);
    ASSERT_FALSE(verified.ok()) << c.name;
    EXPECT_NE(verified.error().message.find(c.error), std::string::npos)
        << c.name << ": " << verified.error().message;
  }
}

TEST(Ed25519, PemRefused) {
  // An EC P-256 public key: valid PEM, wrong algorithm.
  const std::string ecPublic =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEpY0Q7umhtBKPjQ5zVp/EKhoQNKLH\n"
      "W1vdLGgEFNT9dOUJeh9DU4gDIg56LVCDcuRxFCH5rP4JbfBkFY5Xy4u4Sg==\n"
      "-----END PUBLIC KEY-----\n";
  struct Case {
    const char* name;
    std::string pem;
    const char* error;
  };
  const Case publicCases[] = {
      {"empty", "", "no PEM public key"},
      {"private key as public", kRfcPrivatePem, "no PEM public key"},
      {"cut short", std::string(kRfcPublicPem).substr(0, 40), "no PEM public key"},
      {"another algorithm", ecPublic, "not ED25519"},
  };
  for (const Case& c : publicCases) {
    const Result<Ed25519PublicKey> key = Ed25519PublicKey::fromPem(c.pem);
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_NE(key.error().message.find(c.error), std::string::npos)
        << c.name << ": " << key.error().message;
  }
  const Case privateCases[] = {
      {"empty", "", "no unencrypted PEM private key"},
      {"public key as private", kRfcPublicPem, "no unencrypted PEM private key"},
  };
  for (const Case& c : privateCases) {
    const Result<Ed25519PrivateKey> key = Ed25519PrivateKey::fromPem(c.pem);
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_NE(key.error().message.find(c.error), std::string::npos)
        << c.name << ": " << key.error().message;
  }
}

}  // namespace
}  // namespace velto
