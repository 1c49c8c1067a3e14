#pragma once

#include <optional>
#include <string>

#include "util/error.hpp"

namespace velto {

// The two per-attempt failure lines, as {fmt} formats; the updater and the launcher word them
// differently.
struct FetchLines {
  const char* requestFailed;  // takes the error text
  const char* badStatus;      // takes the status code
};

// The manifest fetch's number of attempts, one second apart.
inline constexpr int kManifestAttempts = 11;

// GETs url until a status 200 answer arrives: at most 11 attempts, each failure logged and
// followed by a 1-second pause (the eleventh too). One client serves every attempt.
// Nothing when every attempt failed; otherwise the 200 answer's body, or the error that cut
// the body short.
std::optional<Result<std::string>> fetchManifest(const std::string& url, const FetchLines& lines);

}  // namespace velto
