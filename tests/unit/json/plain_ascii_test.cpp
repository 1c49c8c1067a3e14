#include "json/plain_ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto {
namespace {

bool endsRun(unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }

// Every byte value at every position of the first words and of the tail after them, behind
// plain bytes and in front of more of them (which a word read takes in as well), and after a
// start index inside a word.
TEST(EndOfPlainAscii, FindsTheFirstByteThatEndsTheRun) {
  for (std::size_t length = 1; length <= 20; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (unsigned value = 0; value < 256; ++value) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(value);
        if (at + 1 < length) text[length - 1] = '\x01';  // a later end must not be taken
        const bool ends = endsRun(static_cast<unsigned char>(value));
        const std::size_t later = at + 1 < length ? length - 1 : length;
        for (std::size_t start = 0; start <= at; start += 3) {
          ASSERT_EQ((endOfPlainAscii<'"', '\\'>(text, start)), ends ? at : later)
              << "length " << length << ", byte " << value << " at " << at << ", from " << start;
        }
      }
    }
  }
}

TEST(EndOfPlainAscii, StopsAtEachStopGiven) {
  const std::string text = "0123456789abcdef<ghij>&";
  EXPECT_EQ((endOfPlainAscii<'"', '\\'>(text, 0)), text.size());
  EXPECT_EQ((endOfPlainAscii<'"', '\\', '<', '>', '&'>(text, 0)), 16u);
  EXPECT_EQ((endOfPlainAscii<'"', '\\', '<', '>', '&'>(text, 17)), 21u);
  EXPECT_EQ((endOfPlainAscii<'&'>(text, 0)), 22u);
  EXPECT_EQ((endOfPlainAscii<'"'>(std::string_view(), 0)), 0u);
}

}  // namespace
}  // namespace velto
