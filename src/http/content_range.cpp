#include "http/content_range.hpp"

#include <charconv>

#include "util/text.hpp"

namespace velto {
namespace {

// Reads decimal digits from the front of text, up to (not including) stop; the rest follows it.
std::optional<std::uint64_t> number(std::string_view& text, char stop) {
  const std::size_t end = stop == '\0' ? text.size() : text.find(stop);
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const char* first = text.data();
  const auto [past, error] = std::from_chars(first, first + end, value);
  if (error != std::errc() || past != first + end) return std::nullopt;
  text.remove_prefix(stop == '\0' ? end : end + 1);
  return value;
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
