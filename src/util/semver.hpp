#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velto {

// A Semantic Versioning 2.0.0 version: MAJOR.MINOR.PATCH[-pre.release][+build.metadata].
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> preRelease;  // identifiers after "-"; empty for a release
  std::vector<std::string> build;       // identifiers after "+"; no part in precedence
};

// Parses the whole text strictly: no leading "v", no missing part, no surrounding blanks.
// The error is one line naming the problem and quoting the text.
Result<SemVer> parseSemVer(std::string_view text);

// Precedence of a against b: -1 lower, 0 equal, 1 higher; build metadata is ignored.
// Expects identifiers of the form parseSemVer accepts (numeric ones without leading zeros).
int compareSemVer(const SemVer& a, const SemVer& b);

// The canonical text, which parseSemVer reads back to the same value.
std::string toString(const SemVer& version);

}  // namespace velto
