#include "release/signature_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "release/hex_bytes.hpp"

namespace velto {
namespace {

const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');
const std::string kSig(64, '\x5a');

TEST(SignatureFile, ReadsBothForms) {
  // A raw signature is read as one even when its bytes happen to look like JSON.
  const std::string jsonLooking = "{" + std::string(62, ' ') + "}";
  for (const std::string& raw : {kSig, jsonLooking}) {
    const Result<std::vector<KeyedSignature>> read = parseSignatureFile(raw);
    ASSERT_TRUE(read.ok()) << read.error().message;
    ASSERT_EQ(read.value().size(), 1U);
    EXPECT_EQ(read.value()[0].keyid, "");
    EXPECT_EQ(read.value()[0].signature, raw);
  }
  const std::string written = writeSignatureFile({{kKeyA, kSig}, {kKeyB, kSig}});
  EXPECT_EQ(written, R"({"signatures":[{"keyid":")" + kKeyA + R"(","sig":")" + hexOf(kSig) +
                         R"("},{"keyid":")" + kKeyB + R"(","sig":")" + hexOf(kSig) + "\"}]}\n");
  const Result<std::vector<KeyedSignature>> read = parseSignatureFile(written);
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_EQ(read.value().size(), 2U);
  EXPECT_EQ(read.value()[1].keyid, kKeyB);
  EXPECT_EQ(read.value()[1].signature, kSig);
}

TEST(SignatureFile, Refuses) {
  const std::string entry = R"({"keyid":")" + kKeyA + R"(","sig":")" + hexOf(kSig) + "\"}";
  std::string many = R"({"signatures":[)" + entry;
  for (std::size_t i = 1; i < kMaxSignatures + 1; ++i) many += "," + entry;
  many += "]}";
  std::string upper = hexOf(kSig);
  upper[0] = 'A';
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"short raw", std::string(63, 'x'), "the signature holds 63 bytes, not 64"},
      {"empty", "", "the signature holds 0 bytes, not 64"},
      {"oversized", std::string(kSignatureFileMaxBytes + 1, ' '),
       "the signature file holds 8193 bytes, more than the 8192 allowed"},
      {"too many", many, "33 signatures, more than the 32 allowed"},
      {"other member", R"({"signatures":[],"note":"x"})", "no object of \"signatures\" alone"},
      {"short key id", R"({"signatures":[{"keyid":"ab","sig":""}]})", "the key id \"ab\""},
      {"upper-case hex", R"({"signatures":[{"keyid":")" + kKeyA + R"(","sig":")" + upper + "\"}]}",
       "the signature of key " + kKeyA},
      {"extra entry member", R"({"signatures":[{"keyid":")" + kKeyA + R"(","sig":"","by":"me"}]})",
       "a signature entry is no"},
      {"duplicate member", R"({"signatures":[],"signatures":[]})", "twice in one object"},
  };
  for (const Case& c : cases) {
    const Result<std::vector<KeyedSignature>> read = parseSignatureFile(c.text);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_NE(read.error().message.find(c.error), std::string::npos)
        << c.name << ": " << read.error().message;
  }
}

}  // namespace
}  // namespace velto
