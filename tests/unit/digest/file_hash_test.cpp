#include "digest/file_hash.hpp"

#include <gtest/gtest.h>

#include <string>

#include "digest/sha256_stream.hpp"
#include "scratch_dir.hpp"

namespace velto {
namespace {

TEST(GenerateFileHash, StandardTestVectors) {
  struct Case {
    const char* name;
    std::string content;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Sixteen read pieces and a short last one.
      {"one million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const ScratchDir dir;
  for (const Case& c : cases) {
    const Result<std::string> digest = generateFileHash(dir.write(c.name, c.content));
    ASSERT_TRUE(digest) << c.name << ": " << digest.error().message;
    EXPECT_EQ(digest.value(), c.digest) << c.name;
  }
}

TEST(GenerateFileHash, ContentBeyondOnePieceCounts) {
  // Files that differ only after the first read piece must not share a digest.
  const ScratchDir dir;
  const std::string base(200000, 'x');
  std::string changed = base;
  changed[150000] = 'y';
  const Result<std::string> a = generateFileHash(dir.write("a", base));
  const Result<std::string> b = generateFileHash(dir.write("b", changed));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.value(), b.value());
  EXPECT_EQ(a.value().size(), 64U);
}

TEST(GenerateFileHash, FailuresCarryTheirPrefixAndReason) {
  const ScratchDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"missing", dir.path() + "/absent",
       "파일을 열 수 없습니다: open " + dir.path() + "/absent: No such file or directory"},
      // A directory opens for reading; the failure shows on the first read.
      {"directory", dir.path(),
       "해시를 계산하는 중 오류 발생: read " + dir.path() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    const Result<std::string> digest = generateFileHash(c.path);
    ASSERT_FALSE(digest) << c.name;
    EXPECT_EQ(digest.error().message, c.message) << c.name;
  }
}

// The download feeds the digest a part read back from its file and then the pieces it
// receives, in whatever sizes they come: every way of cutting the bytes gives the one digest.
TEST(Sha256Stream, PiecesKeptPartAndRestartGiveTheDigestOfTheWhole) {
  const ScratchDir dir;
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 97);
  const std::string path = dir.write("content", content);
  const Result<std::string> whole = generateFileHash(path);
  ASSERT_TRUE(whole);

  Result<Sha256Stream> stream = Sha256Stream::create();
  ASSERT_TRUE(stream);
  Sha256Stream& digest = stream.value();
  ASSERT_TRUE(digest.update("bytes that a restart forgets"));
  ASSERT_TRUE(digest.restart());
  // A kept part longer than one read piece, then received pieces of odd sizes.
  constexpr std::size_t kKept = 70001;
  ASSERT_TRUE(hashFilePart(path, kKept, digest));
  for (std::size_t at = kKept, size = 1; at < content.size(); at += size, size = size * 3 + 1) {
    ASSERT_TRUE(digest.update(std::string_view(content).substr(at, size)));
  }
  const Result<std::string> pieces = digest.finishHex();
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces.value(), whole.value());
  // Finishing starts afresh: nothing fed gives the digest of empty input.
  const Result<std::string> empty = digest.finishHex();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashFilePart, AFileShorterThanThePartFails) {
  const ScratchDir dir;
  const std::string path = dir.write("short", std::string(1000, 'a'));
  Result<Sha256Stream> stream = Sha256Stream::create();
  ASSERT_TRUE(stream);
  const Status hashed = hashFilePart(path, 1001, stream.value());
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error().message,
            "해시를 계산하는 중 오류 발생: read " + path + ": ends after 1000 of 1001 bytes");
  const Status missing = hashFilePart(dir.path() + "/absent", 1, stream.value());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "파일을 열 수 없습니다: open " + dir.path() + "/absent: No such file or directory");
}

}  // namespace
}  // namespace velto
