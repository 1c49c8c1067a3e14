#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velto {

// The marker file touch.json, left in the install directory when an extracted update waits.
struct Touch {
  std::string Data;    // date of the manifest whose package was extracted
  std::string Ver;     // its version
  std::string Update;  // "yes" while the extracted update waits
};

Result<Touch> decodeTouch(std::string_view text);

// The marker's path: installDir joined with "touch.json", cleaned.
std::string markerPath(std::string_view installDir);

// The marker's exact bytes: {"data":"<date>","ver":"<version>","update":"yes"}, the two values
// escaped as JSON strings, no white space and no line end.
std::string markerContent(std::string_view date, std::string_view version);

// Whether the marker at path says an extracted update waits; every other outcome is logged.
bool downloadCheck(const std::string& path);

}  // namespace velto
