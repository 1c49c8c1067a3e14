#pragma once

#include <optional>
#include <string>

#include "device/error.hpp"

namespace velto {

// The two per-attempt failure lines, as {fmt} formats; the updater and the launcher word them
// differently.
struct FetchLines {
  const char* requestFailed;  // takes the error text
  const char* badStatus;      // takes the status code
};

// How the manifest fetch ended.
struct ManifestFetch {
  enum class Outcome { Received, BodyUnreadable, GaveUp };
  Outcome outcome = Outcome::GaveUp;
  std::string body;             // with Received
  std::optional<Error> error;   // with BodyUnreadable
};

// GETs url until a status 200 answer arrives: at most 11 attempts, each failure logged and
// followed by a 1-second pause (the eleventh too). One client serves every attempt.
ManifestFetch fetchManifest(const std::string& url, const FetchLines& lines);

}  // namespace velto
