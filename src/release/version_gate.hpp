#pragma once

#include <string_view>

#include "util/semver.hpp"

namespace velto {

// A version text as the update logic sees it: a text that is no strict semantic version
// counts as 0.0.0.
SemVer versionOrZero(std::string_view text);

}  // namespace velto
