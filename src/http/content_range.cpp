#include "http/content_range.hpp"

#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velto {
namespace {

// Reads decimal digits from the front of text, up to (not including) stop; the rest follows it.
std::optional<std::uint64_t> number(std::string_view& text, char stop) {
  const std::size_t end = stop == '\0' ? text.size() : text.find(stop);
  if (end == std::string_view::npos) return std::nullopt;
  const UnsignedConversion number = parseUnsigned(text.substr(0, end));
  if (!number.exact()) return std::nullopt;
  text.remove_prefix(stop == '\0' ? end : end + 1);
  return number.value;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
  value = trimSpace(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  ContentRange range;
  const auto first = number(value, '-');
  const auto last = first ? number(value, '/') : std::nullopt;
  if (!first || !last || *last < *first) return std::nullopt;
  range.first = *first;
  range.last = *last;
  if (value != "*") {
    range.total = number(value, '\0');
    if (!range.total || *range.total <= range.last) return std::nullopt;
  }
  return range;
}

}  // namespace velto
