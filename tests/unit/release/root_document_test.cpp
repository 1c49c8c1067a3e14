/*
 * Follows a root document, which lists keys and the roles they sign for, from its signed text
 * through parsing to the step from one version to the next. The fixture holds a trusted version 1;
 * the tests build other documents, sign them with chosen keys and pass the text to the parser or
 * to the acceptance of the next root. That acceptance counts signatures under the trusted root's
 * role as well as the new one's. Refusals are matched by message, so a case cannot pass for a
 * different reason than its own.
 */
#include "release/root_document.hpp"

#include <gtest/gtest.h>

#include <string>

#include "release/hex_bytes.hpp"
#include "release/trust_fixture.hpp"
#include "util/rfc3339.hpp"

namespace velto {
namespace {

using testing::makeRoot;
using testing::parsed;
using testing::signRoot;
using testing::TestKey;

class RootChain : public ::testing::Test {
 protected:
  // Root keys r0..r3, release keys a0..a2.
  TestKey r0_, r1_, r2_, r3_, a0_, a1_, a2_;

  // Version 1: 2 of r0, r1, r2 for the root role; a0 alone for releases.
  [[nodiscard]] RootDocument version1() const {
    return makeRoot(1, {{"root", {&r0_, &r1_, &r2_}, 2}, {"release", {&a0_}, 1}});
  }
  // Has to stay declared after the keys: members are initialised in declaration order, and this
  // one signs with r0_ and r1_. Their two signatures just meet the threshold of 2.
  RootDocument trusted_ = parsed(signRoot(version1(), {&r0_, &r1_}));
};

TEST_F(RootChain, ParsesWhatItSignsAndKeepsTheBytes) {
  const std::string text = signRoot(version1(), {&r0_, &r1_});
  const RootDocument root = parsed(text);
  EXPECT_EQ(root.bytes, text);
  EXPECT_EQ(root.version, 1U);
  EXPECT_EQ(formatRfc3339(root.expires), "2030-01-01T00:00:00Z");
  // Keys are counted across the roles: r0, r1 and r2 for root, a0 for release.
  EXPECT_EQ(root.keys.size(), 4U);
  ASSERT_NE(root.role("root"), nullptr);
  EXPECT_EQ(root.role("root")->threshold, 2U);
  // Compared with the document before signing, so a member lost or altered on the way through the
  // text shows here.
  EXPECT_EQ(root.canonical, canonicalSigned(version1()));
  // The bytes to sign open with a fixed prefix, so a signature over the bare JSON does not fit
  // them.
  EXPECT_EQ(root.signingBytes().substr(0, kRootSigningPrefix.size()), kRootSigningPrefix);
  EXPECT_TRUE(checkRootSignatures(root).ok());
  EXPECT_FALSE(root.manifests.has_value());
}

TEST_F(RootChain, AcceptsOnlyTheNextVersionSignedByBothThresholds) {
  // Version 2 revokes r2 (left out) and brings in r3, keeping 2 of 3.
  const RootDocument next = makeRoot(2, {{"root", {&r0_, &r1_, &r3_}, 2}, {"release", {&a1_}, 1}});
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  // Each signature counts only in a role that lists its key. With r0 and r3, version 1 (r0, r1,
  // r2) counts one and version 2 (r0, r1, r3) counts two; with r0 and r2 it is the other way
  // round, and the message names the role that fell short. Where both fall short, as with r3 alone
  // or r0 twice, the old role is the one reported.
  const Case cases[] = {
      {"old and new thresholds met", signRoot(next, {&r0_, &r1_}), nullptr},
      {"one old key, one new key: old threshold not met", signRoot(next, {&r0_, &r3_}),
       "signed by 1 of the 2 keys needed of the root role of version 1"},
      {"new keys only", signRoot(next, {&r3_}),
       "signed by 0 of the 2 keys needed of the root role of version 1"},
      {"revoked key fills in for the new threshold", signRoot(next, {&r0_, &r2_}),
       "signed by 1 of the 2 keys needed of its own root role"},
      {"one key twice", signRoot(next, {&r0_, &r0_}),
       "signed by 1 of the 2 keys needed of the root role of version 1"},
      {"release key signs a root", signRoot(next, {&r0_, &a0_}), "(not in the role)"},
      {"version skipped",
       signRoot(makeRoot(3, {{"root", {&r0_, &r1_}, 2}, {"release", {&a0_}, 1}}), {&r0_, &r1_}),
       "root version 2 refused: the document is of version 3"},
      {"same version again", signRoot(version1(), {&r0_, &r1_}), "the document is of version 1"},
  };
  for (const Case& c : cases) {
    const Result<RootDocument> accepted = acceptNextRoot(trusted_, c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(accepted.ok()) << c.name << ": " << accepted.error().message;
      EXPECT_EQ(accepted.value().version, 2U) << c.name;
      continue;
    }
    ASSERT_FALSE(accepted.ok()) << c.name;
    EXPECT_NE(accepted.error().message.find(c.error), std::string::npos)
        << c.name << ": " << accepted.error().message;
    // Searching backwards from position 0 can match only at the start, so this checks that each
    // refusal opens with the version.
    EXPECT_EQ(accepted.error().message.rfind("root version ", 0), 0U) << c.name;
  }
}

TEST_F(RootChain, ARevokedRootKeyCannotSignTheVersionAfter) {
  const RootDocument v2 = parsed(signRoot(
      makeRoot(2, {{"root", {&r0_, &r1_, &r3_}, 2}, {"release", {&a1_}, 1}}), {&r0_, &r1_}));
  // Shows that version 2 follows from version 1, so v2 can stand below as the trusted root.
  ASSERT_TRUE(acceptNextRoot(trusted_, v2.bytes).ok());
  const RootDocument v3 = makeRoot(3, {{"root", {&r0_, &r2_, &r3_}, 2}, {"release", {&a1_}, 1}});
  // r2 is back in version 3's own role, but version 2 no longer trusts it.
  const Result<RootDocument> refused = acceptNextRoot(v2, signRoot(v3, {&r0_, &r2_}));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find(r2_.id + " (not in the role)"), std::string::npos)
      << refused.error().message;
  // The same version 3 passes with r0 and r3, which both versions list, so the refusal above came
  // from r2 and not from the document.
  EXPECT_TRUE(acceptNextRoot(v2, signRoot(v3, {&r0_, &r3_})).ok());
}

// The trusted root's expiry has no part in accepting its successor, so a device that was away past
// that date can still move on to the next version.
TEST_F(RootChain, AnExpiredRootStillLeadsToTheNext) {
  const RootDocument expired = parsed(signRoot(
      makeRoot(1, {{"root", {&r0_}, 1}, {"release", {&a0_}, 1}}, "2001-01-01T00:00:00Z"), {&r0_}));
  const RootDocument next = makeRoot(2, {{"root", {&r0_}, 1}, {"release", {&a0_}, 1}});
  EXPECT_TRUE(acceptNextRoot(expired, signRoot(next, {&r0_})).ok());
}

TEST_F(RootChain, RefusesAMalformedDocument) {
  const std::string good = signRoot(version1(), {&r0_, &r1_});
  // Edits the signed text in place, first match only, for faults that are easier to make in the
  // text than in a RootDocument. EXPECT is used because ASSERT returns void, which a lambda
  // returning a string cannot do; a missing match then makes replace throw.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  RootDocument noRelease = version1();
  noRelease.roles.erase("release");
  RootDocument tooHigh = version1();
  tooHigh.roles["root"].threshold = 4;
  RootDocument zero = version1();
  zero.roles["root"].threshold = 0;
  RootDocument twice = version1();
  twice.roles["release"].keyids.push_back(a0_.id);
  RootDocument unknownRole = version1();
  unknownRole.roles["release.other"] = {{a0_.id}, 1};
  RootDocument tooMany = version1();
  std::vector<TestKey> extra(static_cast<std::size_t>(kRootMaxKeys));
  // These keys belong to no role, so the limit is on the key table itself: 32 extra keys and the
  // four of version 1 make the 36 in the message.
  for (const TestKey& key : extra) tooMany.keys.emplace(key.id, key.raw);
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // In the digest row only the raw key changes from a0 to a1 while the name stays a0's id, so the
  // id worked out from the key is a1's. The oversized row pads with spaces, which JSON allows
  // after a value, leaving the length as the only fault.
  const Case cases[] = {
      {"duplicate member", replaced("\"type\"", "\"type\":\"velto-root\",\"type\""),
       "the member \"type\" twice in one object"},
      {"float", replaced("\"version\":1", "\"version\":1.0"), "a number that is no integer"},
      {"non-ASCII", replaced("velto-root\"", "velto-r\xc3\xb6ot\""), "no printable ASCII"},
      {"control character", replaced("velto-root\"", "velto-root\t\""), "no printable ASCII"},
      {"escape", replaced("velto-root\"", "velto-root\\n\""), "an escape other than"},
      {"unknown member", replaced("\"type\"", "\"comment\":\"x\",\"type\""),
       "unknown member \"comment\""},
      {"another type", replaced("velto-root\"", "velto-rooted\""), "the type is \"velto-rooted\""},
      {"version 0", replaced("\"version\":1", "\"version\":0"), "version 0"},
      {"leading zero", replaced("\"version\":1", "\"version\":01"), "leading zero"},
      {"key id not the key's digest", replaced(hexOf(a0_.raw), hexOf(a1_.raw)),
       "the key's id is " + a1_.id + ", not the name it is listed under"},
      {"no release role", signRoot(noRelease, {&r0_}), "no role \"release\""},
      {"threshold above the key count", signRoot(tooHigh, {&r0_}), "threshold 4 with 3 keys"},
      {"threshold 0", signRoot(zero, {&r0_}), "threshold 0 with 3 keys"},
      {"key twice in a role", signRoot(twice, {&r0_}), "listed twice"},
      {"unknown role", signRoot(unknownRole, {&r0_}), "unknown role \"release.other\""},
      {"too many keys", signRoot(tooMany, {&r0_}), "36 keys, more than the 32 allowed"},
      {"oversized", good + std::string(kRootMaxBytes, ' '), "more than the 65536 allowed"},
  };
  for (const Case& c : cases) {
    const Result<RootDocument> root = parseRootDocument(c.text);
    ASSERT_FALSE(root.ok()) << c.name;
    EXPECT_NE(root.error().message.find(c.error), std::string::npos)
        << c.name << ": " << root.error().message;
  }
}

// A bare public key becomes a root that fills both roles by itself with a threshold of 1, and its
// expiry is the largest time there is, so it does not run out. A PEM with no key between its
// markers is refused.
TEST(RootFromPublicKeyPem, IsAVersion1RootOfTheKeyAlone) {
  const TestKey key;
  const Result<RootDocument> root =
      rootFromPublicKeyPem(key.key.publicKey().value().toPem().value());
  ASSERT_TRUE(root.ok()) << root.error().message;
  EXPECT_EQ(root.value().version, 1U);
  EXPECT_EQ(root.value().expires, SystemTime::max());
  EXPECT_EQ(root.value().keys.size(), 1U);
  EXPECT_EQ(root.value().keys.at(key.id), key.raw);
  for (const char* role : {"root", "release"}) {
    ASSERT_NE(root.value().role(role), nullptr) << role;
    EXPECT_EQ(root.value().role(role)->keyids, std::vector<std::string>{key.id}) << role;
    EXPECT_EQ(root.value().role(role)->threshold, 1U) << role;
  }
  // With both roles found above, a count of two rules out a third.
  EXPECT_EQ(root.value().roles.size(), 2U);
  EXPECT_FALSE(root.value().manifests.has_value());
  EXPECT_FALSE(rootFromPublicKeyPem("-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n").ok());
}

// The expected id is written out rather than computed, so a change of digest or of its lower-case
// hex form shows here.
TEST(KeyIdOf, IsTheSha256OfTheRawKey) {
  // SHA-256 of 32 zero bytes.
  EXPECT_EQ(keyIdOf(std::string(32, '\0')).value(),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

}  // namespace
}  // namespace velto
