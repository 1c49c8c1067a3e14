#include "release/signed_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "release/root_document.hpp"
#include "release/signature_file.hpp"
#include "release/trust_fixture.hpp"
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

// --- under a root --------------------------------------------------------------------------

using testing::makeRoot;
using testing::TestKey;

class VerifyManifest : public ::testing::Test {
 protected:
  TestKey r0_, a0_, a1_, a2_, b0_, stranger_;

  // Version 2: releases need 2 of a0, a1, a2; the bcm family has b0 alone.
  [[nodiscard]] RootDocument root(std::optional<ManifestRules> rules = std::nullopt,
                                  const char* expires = "2030-01-01T00:00:00Z") const {
    RootDocument made = makeRoot(
        2, {{"root", {&r0_}, 1}, {"release", {&a0_, &a1_, &a2_}, 2}, {"release.bcm", {&b0_}, 1}},
        expires);
    made.manifests = rules;
    return made;
  }

  // The signature file of body with a signature by each key in turn.
  static std::string signedBy(const std::string& body, std::initializer_list<const TestKey*> keys) {
    std::vector<KeyedSignature> signatures;
    for (const TestKey* key : keys) signatures.push_back(key->sign(body));
    return writeSignatureFile(signatures);
  }
};

// A manifest with the members given (each only when not null).
std::string manifest(const char* issued, const char* expires, const char* family) {
  std::string body = R"({"ver": "1.5.0")";
  if (issued != nullptr) body += fmt::format(R"(, "issued": "{}")", issued);
  if (expires != nullptr) body += fmt::format(R"(, "expires": "{}")", expires);
  if (family != nullptr) body += fmt::format(R"(, "family": "{}")", family);
  return body + "}";
}

const char* const kIssued = "2025-06-29T12:00:00Z";
const char* const kExpires = "2025-07-29T12:00:00Z";

TEST_F(VerifyManifest, CountsDistinctKeysOfTheRole) {
  const std::string body = manifest(kIssued, kExpires, "sun8i");
  std::string forged = body;
  forged.replace(forged.find("1.5.0"), 5, "9.9.9");
  const std::string twoAndAForgery =
      writeSignatureFile({a0_.sign(body), a1_.sign(forged), a2_.sign(forged)});
  struct Case {
    const char* name;
    const char* family;
    std::string signatures;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"2 of 3", "sun8i", signedBy(body, {&a0_, &a2_}), ""},
      {"3 of 3", "", signedBy(body, {&a2_, &a1_, &a0_}), ""},
      {"1 of 3", "sun8i", signedBy(body, {&a1_}),
       "signed by 1 of the 2 keys needed of role release of root version 2; counted: " + a1_.id},
      {"one key twice", "sun8i", signedBy(body, {&a0_, &a0_}),
       "signed by 1 of the 2 keys needed; not counted: " + a0_.id + " (signed twice)"},
      {"a key outside the role", "sun8i", signedBy(body, {&a0_, &stranger_}),
       stranger_.id + " (not in the role)"},
      {"a root key", "sun8i", signedBy(body, {&a0_, &r0_}), r0_.id + " (not in the role)"},
      {"signatures of other bytes", "sun8i", twoAndAForgery,
       a1_.id + " (does not verify), " + a2_.id + " (does not verify)"},
      {"a raw signature counts once", "sun8i", a0_.sign(body).signature,
       "signed by 1 of the 2 keys needed"},
      {"the family's own role", "bcm", signedBy(body, {&b0_}), ""},
      {"release keys for a family with a role of its own", "bcm", signedBy(body, {&a0_, &a1_}),
       "role release.bcm of root version 2; not counted: " + a0_.id + " (not in the role)"},
      {"a family key for another family", "sun8i", signedBy(body, {&b0_}),
       b0_.id + " (not in the role)"},
  };
  for (const Case& c : cases) {
    const Result<ManifestLimits> limits =
        verifyManifest(root(), c.family, body, c.signatures, at(kNow), std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(limits.ok()) << c.name << ": " << limits.error().message;
      EXPECT_EQ(formatRfc3339(*limits.value().issued), kIssued) << c.name;
      EXPECT_EQ(limits.value().family, "sun8i") << c.name;
      continue;
    }
    ASSERT_FALSE(limits.ok()) << c.name;
    EXPECT_NE(limits.error().message.find(c.error.substr(0, c.error.find(';'))), std::string::npos)
        << c.name << ": " << limits.error().message;
    const std::size_t tail = c.error.find(';');
    if (tail != std::string::npos) {
      EXPECT_NE(limits.error().message.find(c.error.substr(tail)), std::string::npos)
          << c.name << ": " << limits.error().message;
    }
  }
}

TEST_F(VerifyManifest, AppliesTheRootsRulesAndTheTimeFloor) {
  const ManifestRules strict{true, std::chrono::days(30), true};
  const ManifestRules expiresOnly{true, std::nullopt, false};
  const char* const floor = "2025-06-29T00:00:00Z";
  struct Case {
    const char* name;
    std::optional<ManifestRules> rules;
    std::string body;
    const char* wall;
    std::optional<const char*> floor;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"all members within the rules", strict, manifest(kIssued, kExpires, "bcm"), kNow, floor,
       nullptr},
      {"issued at the floor, the longest lifetime", strict,
       manifest(floor, "2025-07-29T00:00:00Z", "bcm"), kNow, floor, nullptr},
      {"no expires", strict, manifest(kIssued, nullptr, "bcm"), kNow, floor,
       "no \"expires\", which root version 2 requires"},
      {"no issued under a lifetime", strict, manifest(nullptr, kExpires, "bcm"), kNow, floor,
       "no \"issued\", which root version 2 requires"},
      {"no issued without a lifetime", expiresOnly, manifest(nullptr, kExpires, nullptr), kNow,
       floor, nullptr},
      {"lifetime a second too long", strict, manifest(kIssued, "2025-07-29T12:00:01Z", "bcm"), kNow,
       floor,
       "expires at 2025-07-29T12:00:01Z, more than the 2592000 seconds after its issue at "
       "2025-06-29T12:00:00Z that root version 2 allows"},
      {"no family", strict, manifest(kIssued, kExpires, nullptr), kNow, floor,
       "no \"family\", which root version 2 requires"},
      {"the other family", strict, manifest(kIssued, kExpires, "sun8i"), kNow, floor,
       "for family sun8i, not this board's bcm"},
      {"the other family, unbound", expiresOnly, manifest(kIssued, kExpires, "sun8i"), kNow, floor,
       nullptr},
      {"signed before the floor", std::nullopt, manifest("2025-06-28T23:59:59Z", kExpires, "bcm"),
       kNow, floor, "signed at 2025-06-28T23:59:59Z, before 2025-06-29T00:00:00Z already accepted"},
      {"a clock in the past does not revive an expired manifest", std::nullopt,
       manifest(nullptr, kExpires, "bcm"), "2020-01-01T00:00:00Z", "2025-08-01T00:00:00Z",
       "the manifest expired at 2025-07-29T12:00:00Z"},
      {"a clock in the past with no floor", std::nullopt, manifest(kIssued, kExpires, "bcm"),
       "2020-01-01T00:00:00Z", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<SystemTime> floorTime =
        c.floor ? std::optional<SystemTime>(at(*c.floor)) : std::nullopt;
    const Result<ManifestLimits> limits = verifyManifest(
        root(c.rules), "bcm", c.body, signedBy(c.body, {&b0_}), at(c.wall), floorTime);
    if (c.error == nullptr) {
      EXPECT_TRUE(limits.ok()) << c.name << ": " << limits.error().message;
      continue;
    }
    ASSERT_FALSE(limits.ok()) << c.name;
    EXPECT_EQ(limits.error().message, c.error) << c.name;
  }
}

TEST_F(VerifyManifest, AnExpiredRootRefusesEveryManifest) {
  const std::string body = manifest(kIssued, kExpires, "bcm");
  const std::string signatures = signedBy(body, {&b0_});
  const RootDocument expired = root(std::nullopt, "2025-06-30T00:00:00Z");
  const std::string error = "the trusted root (version 2) expired at 2025-06-30T00:00:00Z";
  const Result<ManifestLimits> byClock =
      verifyManifest(expired, "bcm", body, signatures, at(kNow), std::nullopt);
  ASSERT_FALSE(byClock.ok());
  EXPECT_EQ(byClock.error().message, error);
  // A clock set back cannot bring the root back either.
  const Result<ManifestLimits> byFloor =
      verifyManifest(expired, "bcm", body, signatures, at("2024-01-01T00:00:00Z"), at(kNow));
  ASSERT_FALSE(byFloor.ok());
  EXPECT_EQ(byFloor.error().message, error);
}

TEST_F(VerifySignedManifest, UnderTheRootOfItsKeyIsUnchanged) {
  const RootDocument single = rootFromPublicKeyPem(trusted_.toPem().value()).value();
  const TestKey other;
  // Members a single-key build does not know bind nothing; "expires" binds as before.
  const std::string body = manifest(nullptr, "2026-01-01T00:00:00Z", "sun8i");
  std::string cut = sign(body);
  cut.pop_back();
  const std::string keyed =
      writeSignatureFile({KeyedSignature{keyIdOf(trusted_.raw().value()).value(), sign(body)}});
  struct Case {
    const char* name;
    std::string signature;
    const char* now;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"raw signature", sign(body), kNow, nullptr},
      {"keyed signature file", keyed, kNow, nullptr},
      {"another key", other.sign(body).signature, kNow,
       "the signature does not match the key and the content"},
      {"cut short", cut, kNow, "the signature holds 63 bytes, not 64"},
      {"expired", sign(body), "2026-01-01T00:00:00Z",
       "the manifest expired at 2026-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    const Result<ManifestLimits> underRoot =
        verifyManifest(single, "bcm", body, c.signature, at(c.now), std::nullopt);
    const Result<ManifestLimits> legacy =
        verifySignedManifest(trusted_, body, c.signature, at(c.now));
    if (c.error == nullptr) {
      EXPECT_TRUE(underRoot.ok()) << c.name << ": " << underRoot.error().message;
      continue;
    }
    ASSERT_FALSE(underRoot.ok()) << c.name;
    EXPECT_EQ(underRoot.error().message, c.error) << c.name;
    ASSERT_FALSE(legacy.ok()) << c.name;
    EXPECT_EQ(legacy.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace velto
