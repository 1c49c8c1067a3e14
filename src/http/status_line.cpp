/*
 * Cuts the status out of a line that starts with "HTTP/"; a field line such as "Server: x" gives
 * nothing instead.
 */
#include "http/status_line.hpp"

#include "util/text.hpp"

namespace velto {

std::optional<std::string_view> statusOfStatusLine(std::string_view line) {
  line = trimSpace(line);
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::string_view{};
  return trimSpace(line.substr(blank));
}

}  // namespace velto
