#pragma once

#include <optional>
#include <string_view>

namespace velto {

// The status of a response head's status line: "HTTP/1.1 404 Not Found\r\n" gives
// "404 Not Found" (empty when the line has no blank). Nothing for any other head line.
std::optional<std::string_view> statusOfStatusLine(std::string_view line);

}  // namespace velto
