#pragma once

#include "util/semver.hpp"

namespace velto {

// Whether the offered version has higher precedence than the current one; logs why not.
bool checkAndUpdate(const SemVer& current, const SemVer& offered);

}  // namespace velto
