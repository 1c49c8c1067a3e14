/*
 * Signs small JSON bodies with a freshly generated Ed25519 key and checks what
 * verifySignedManifest returns for them. The fixture holds the key pair, and each test runs a
 * table of bodies against a fixed clock, so no result depends on the real time. Accepted bodies
 * must yield their size and expiry. Refused ones fail on the signature, on the expiry, or on
 * limits that are correctly signed but unreadable.
 */
#include "release/signed_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/rfc3339.hpp"

namespace velto {
namespace {

// Calls value() without checking the parse, so the text must be a valid RFC 3339 date-time.
SystemTime at(const char* text) { return parseRfc3339(text).value(); }

// One second before the expiry in the "both" case, which is therefore still accepted.
const char* const kNow = "2025-06-30T12:00:00Z";

class VerifySignedManifest : public ::testing::Test {
 protected:
  Ed25519PrivateKey key_ = Ed25519PrivateKey::generate().value();
  // Derived from key_, so it must stay declared after it: members are initialised in declaration
  // order.
  Ed25519PublicKey trusted_ = key_.publicKey().value();

  [[nodiscard]] std::string sign(const std::string& body) const { return key_.sign(body).value(); }
};

TEST_F(VerifySignedManifest, AcceptsTheSignedBytesAndReturnsTheirLimits) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::uint64_t> size;
    // Expected text in UTC, as formatRfc3339 writes it: 2030-01-01T00:00:00+01:00 comes back as
    // 2029-12-31T23:00:00Z.
    std::optional<const char*> expires;
  };
  const Case cases[] = {
      {"no limits", R"({"ver": "1.5.0"})", std::nullopt, std::nullopt},
      {"both", R"({"ver": "1.5.0", "size": 2097152, "expires": "2025-06-30T12:00:01Z"})", 2097152,
       "2025-06-30T12:00:01Z"},
      {"keys in capitals", R"({"SIZE": 0, "Expires": "2030-01-01T00:00:00+01:00"})", 0,
       "2029-12-31T23:00:00Z"},
      {"null and empty are absent", R"({"size": null, "expires": ""})", std::nullopt, std::nullopt},
      {"null document", "null", std::nullopt, std::nullopt},
      // The largest size is a size like any other, not the mark of an absent one.
      {"largest size", R"({"size": 18446744073709551615})", UINT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<ManifestLimits> limits =
        verifySignedManifest(trusted_, c.body, sign(c.body), at(kNow));
    ASSERT_TRUE(limits.ok()) << c.name << ": " << limits.error().message;
    // Compares optionals, so a size of 0 and an absent size count as different results.
    EXPECT_EQ(limits.value().packageSize, c.size) << c.name;
    ASSERT_EQ(limits.value().expires.has_value(), c.expires.has_value()) << c.name;
    if (c.expires) {
      EXPECT_EQ(formatRfc3339(*limits.value().expires), *c.expires) << c.name;
    }
  }
}

TEST_F(VerifySignedManifest, Refuses) {
  const std::string body = R"({"ver": "1.5.0", "size": 100, "expires": "2026-01-01T00:00:00Z"})";
  const std::string signature = sign(body);
  std::string flipped = signature;
  // Changes one bit in the last of the 64 signature bytes; the length stays right, so the refusal
  // has to come from the match itself.
  flipped[63] = static_cast<char>(flipped[63] ^ 0x80);
  const Ed25519PublicKey stranger = Ed25519PrivateKey::generate().value().publicKey().value();

  struct Case {
    const char* name;
    const Ed25519PublicKey& key;
    std::string body;
    std::string signature;
    const char* now;
    // Part of the expected message, which shows which check refused the manifest.
    const char* error;
  };
  const Case cases[] = {
      {"body changed", trusted_,
       R"({"ver": "9.0.0", "size": 100, "expires": "2026-01-01T00:00:00Z"})", signature, kNow,
       "does not match"},
      {"trailing line end added", trusted_, body + "\n", signature, kNow, "does not match"},
      {"signature changed", trusted_, body, flipped, kNow, "does not match"},
      {"signed by another key", stranger, body, signature, kNow, "does not match"},
      {"no signature", trusted_, body, "", kNow, "holds 0 bytes"},
      {"expired at that very second", trusted_, body, signature, "2026-01-01T00:00:00Z",
       "the manifest expired at 2026-01-01T00:00:00Z"},
      {"expired long ago", trusted_, body, signature, "2099-01-01T00:00:00Z", "expired"},
  };
  for (const Case& c : cases) {
    const Result<ManifestLimits> limits =
        verifySignedManifest(c.key, c.body, c.signature, at(c.now));
    ASSERT_FALSE(limits.ok()) << c.name;
    EXPECT_NE(limits.error().message.find(c.error), std::string::npos)
        << c.name << ": " << limits.error().message;
  }
}

TEST_F(VerifySignedManifest, RefusesSignedLimitsItCannotRead) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"size": "100"})", "size"},
      {R"({"size": -1})", "size"},
      {R"({"size": 1.5})", "size"},
      {R"({"expires": 1767225600})", "expires"},
      {R"({"expires": "2026-01-01"})", "member expires: \"2026-01-01\" is no RFC 3339 date-time"},
      {R"([])", ""},
  };
  for (const Case& c : cases) {
    const Result<ManifestLimits> limits =
        verifySignedManifest(trusted_, c.body, sign(c.body), at(kNow));
    ASSERT_FALSE(limits.ok()) << c.body;
    EXPECT_NE(limits.error().message.find(c.error), std::string::npos)
        << c.body << ": " << limits.error().message;
  }
}

}  // namespace
}  // namespace velto
