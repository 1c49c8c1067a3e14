#include "http/status_line.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "util/text.hpp"

namespace velto {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kReasonPhrases{{
    {"200", "OK"},
    {"201", "Created"},
    {"202", "Accepted"},
    {"204", "No Content"},
    {"206", "Partial Content"},
    {"301", "Moved Permanently"},
    {"302", "Found"},
    {"303", "See Other"},
    {"304", "Not Modified"},
    {"307", "Temporary Redirect"},
    {"308", "Permanent Redirect"},
    {"400", "Bad Request"},
    {"401", "Unauthorized"},
    {"403", "Forbidden"},
    {"404", "Not Found"},
    {"405", "Method Not Allowed"},
    {"408", "Request Timeout"},
    {"413", "Content Too Large"},
    {"416", "Range Not Satisfiable"},
    {"429", "Too Many Requests"},
    {"500", "Internal Server Error"},
    {"501", "Not Implemented"},
    {"502", "Bad Gateway"},
    {"503", "Service Unavailable"},
    {"504", "Gateway Timeout"},
    {"505", "HTTP Version Not Supported"},
}};

}  // namespace

std::string withReasonPhrase(std::string_view status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (status == code) return fmt::format("{} {}", code, phrase);
  }
  return std::string(status);
}

std::optional<std::string_view> statusOfStatusLine(std::string_view line) {
  line = trimSpace(line);
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::string_view{};
  return trimSpace(line.substr(blank));
}

}  // namespace velto
