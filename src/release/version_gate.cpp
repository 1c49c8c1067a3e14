/*
 * Parses version text, replacing a parse failure with a default SemVer.
 */
#include "release/version_gate.hpp"

namespace velto {

SemVer versionOrZero(std::string_view text) {
  Result<SemVer> parsed = parseSemVer(text);
  return parsed ? std::move(parsed).value() : SemVer{};
}

}  // namespace velto
