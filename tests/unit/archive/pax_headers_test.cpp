/*
 * Checks the helpers that read raw tar headers: number fields, the text of pax records, and the
 * walk over the header blocks in front of an entry. Each test is a table whose case names are
 * printed on a mismatch; the blocks for the walk are put together by headerWith.
 */
#include "archive/pax_headers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

namespace velto {
namespace {

using namespace std::string_literals;

TEST(TarNumberField, OctalAndBase256) {
  struct Case {
    const char* name;
    std::string field;
    std::optional<std::uint64_t> expected;
  };
  // The s suffix keeps the bytes after an embedded \0. Twenty-one sevens fill 63 bits and are the
  // largest octal value read; a 1 followed by 21 zeros is 8^21 = 2^63 and is refused.
  const Case cases[] = {
      {"octal with zero end", "00000000017\0"s, 15},
      {"leading blanks and zeros", "  \0\0 644 \0"s, 0644},
      {"stops at the first other byte", "0017x7"s, 15},
      {"empty", ""s, 0},
      {"no digits", "\0\0\0\0"s, 0},
      {"eight is no octal digit", "18"s, 1},
      {"largest octal read", "777777777777777777777"s, 0x7fffffffffffffff},
      {"octal of 2^63 refused", "1000000000000000000000"s, std::nullopt},
      {"base-256", "\x80\0\0\0\0\0\0\0\0\x02\x00\x01"s, 0x20001},
      {"base-256 of 64 bits", "\x80\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff"s, UINT64_MAX},
      {"base-256 past 64 bits", "\x80\0\0\x01\0\0\0\0\0\0\0\0"s, std::nullopt},
      {"negative base-256", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe"s, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tarNumberField(c.field), c.expected) << c.name;
}

TEST(WellFormedPaxRecords, RecordGrammar) {
  struct Case {
    const char* name;
    std::string records;
    bool expected;
  };
  // The length counts the whole record, itself included: "11 path=ab\n" has 2 digits, a blank, 4
  // key bytes, '=', 2 value bytes and the line break, 11 in all.
  const Case cases[] = {
      {"none", "", true},
      {"one", "11 path=ab\n", true},
      {"two", "11 path=ab\n12 uname=xy\n", true},
      {"empty value", "8 path=\n", true},
      {"equals inside the value", "11 path=a=\n", true},
      {"line break inside the value", "11 path=\nb\n", true},
      {"length one short", "10 path=ab\n", false},
      {"length one long", "12 path=ab\n", false},
      {"length past the end", "99 path=ab\n", false},
      {"no length", " path=ab\n", false},
      {"no blank after the length", "11path=abc\n", false},
      {"no equals", "11 pathxab\n", false},
      {"empty key", "11 =pathab\n", false},
      {"length counts only digits and blank", "2 \n", false},
      {"only digits", "11", false},
      {"second record broken", "11 path=ab\n5 x\n", false},
      {"trailing bytes", "11 path=ab\nz", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wellFormedPaxRecords(c.records), c.expected) << c.name;
}

// One header block of the type with content, padded to whole blocks.
std::string headerWith(char type, const std::string& content) {
  // Only the size and the type are filled in; the name and the check sum stay zero bytes.
  std::string block(kTarBlock, '\0');
  const std::string size = fmt::format("{:011o}", content.size());
  block.replace(kTarSizeOffset, size.size(), size);
  block[kTarTypeOffset] = type;
  // Rounds up to whole blocks: with blocks of 512 bytes, a content of 11 takes 512, one of 607
  // takes 1024 and an empty one takes none.
  const std::size_t padded = (content.size() + kTarBlock - 1) / kTarBlock * kTarBlock;
  return block + content + std::string(padded - content.size(), '\0');
}

TEST(ReplacedExtendedHeadersOnly, WalksTheHeadersBeforeAnEntry) {
  const std::string pax = headerWith('x', "11 path=ab\n");
  // 607 is 3 digits, a blank, "path=", 597 letters and the line break, so the walk must step over
  // two content blocks to find the next header.
  const std::string longPax =
      headerWith('x', fmt::format("{} path={}\n", 607, std::string(597, 'p')));
  const std::string entry = headerWith('0', "");
  struct Case {
    const char* name;
    std::string headers;
    bool expected;
  };
  // The true cases hold at least two 'x' or 'X' headers with well-formed records before the walk
  // ends. The 'g' and 'L' headers between them are stepped over, while an ordinary entry hides
  // whatever follows it.
  const Case cases[] = {
      {"two extended headers", pax + pax + entry, true},
      {"a content of two blocks", longPax + pax + entry, true},
      {"Solaris and global ones between",
       headerWith('X', "8 path=\n") + headerWith('g', "x") + headerWith('L', "long") + pax + entry,
       true},
      {"only one extended header", pax + headerWith('K', "link") + entry, false},
      {"another type ends the walk", pax + entry + pax, false},
      {"a malformed record", pax + headerWith('x', "11 path-ab\n") + entry, false},
      {"a size past the end", pax + pax.substr(0, kTarBlock), false},
      {"less than one block", pax + pax + "x", true},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replacedExtendedHeadersOnly(c.headers), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velto
