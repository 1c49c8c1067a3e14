#include "http/content_range.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace velto {
namespace {

// A part accepted at a wrong offset would be written at the wrong place in the file; every value
// that does not name one part exactly is refused.
TEST(ContentRange, ReadsOnlyAPartItNamesExactly) {
  const struct {
    const char* value;
    std::optional<ContentRange> expected;
  } cases[] = {
      {"bytes 100-299/300", ContentRange{100, 299, 300}},
      {"  bytes 0-0/1\r\n", ContentRange{0, 0, 1}},
      {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
      {"bytes 18446744073709551614-18446744073709551614/18446744073709551615",
       ContentRange{18446744073709551614ULL, 18446744073709551614ULL, 18446744073709551615ULL}},
      {"bytes */300", std::nullopt},
      {"bytes 100-/300", std::nullopt},
      {"bytes -5/300", std::nullopt},
      {"bytes 300-299/300", std::nullopt},
      {"bytes 100-300/300", std::nullopt},
      {"bytes 100-299", std::nullopt},
      {"bytes +1-2/3", std::nullopt},
      {"bytes 1 -2/3", std::nullopt},
      {"bytes 18446744073709551616-18446744073709551617/18446744073709551618", std::nullopt},
      {"items 1-2/3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseContentRange(c.value), c.expected);
  }
}

}  // namespace
}  // namespace velto
