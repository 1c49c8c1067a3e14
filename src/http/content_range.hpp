#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto {

// The part of a representation a 206 answer carries, as its Content-Range field names it.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;  // nothing for "*"

  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// The range of a Content-Range value "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"), or nothing for
// any other value: an unsatisfied range ("bytes */TOTAL"), another unit, a last byte before the
// first or a total not past the last byte, numbers that do not fit 64 bits.
std::optional<ContentRange> parseContentRange(std::string_view value);

}  // namespace velto
