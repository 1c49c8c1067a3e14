#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "http/curl_easy.hpp"
#include "http/http_get.hpp"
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

// A manifest is a few hundred bytes: a server that has not delivered it within 15 seconds of
// the attempt's start (connecting included) is stalled, dripping or lost, and waiting longer
// only delays the device. 11 attempts then end within 11 x (15 + 1) = 176 seconds.
inline constexpr TransferLimits kManifestLimits{std::chrono::seconds(15), std::chrono::seconds(15),
                                                std::chrono::seconds(15)};

// A manifest is a few hundred bytes; an answer past this bound is no manifest, and reading
// it on would only fill the device's memory (an endless answer within the 15 seconds).
inline constexpr std::size_t kManifestMaxBytes = 64 * 1024;

// What bounds one fetch.
struct FetchBounds {
  TransferLimits perAttempt = kManifestLimits;
  // When set, no attempt runs past it and none starts after it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// What a fetch of the manifest came to.
struct FetchedManifest {
  enum class Outcome {
    kNoAnswer,  // no 200 answer in any attempt, or the deadline passed
    kBodyCut,   // a 200 answer whose body was cut short (or, for a root, too long): error says why
    kBody,      // the 200 answer's body
    kNotFound,  // for a root document only: a 404 answer, at once
  };
  Outcome outcome = Outcome::kNoAnswer;
  std::string body;
  Error error;
};

// GETs url until a status 200 answer arrives: at most 11 attempts, each failure logged and
// followed by a 1-second pause (the eleventh too). A 200 answer whose body passes
// kManifestMaxBytes is a failed attempt too, logged as a failed request. One client serves
// every attempt.
FetchedManifest fetchManifest(const std::string& url, const FetchLines& lines,
                              const FetchBounds& bounds = {});

// GETs a root document at url by the manifest fetch's attempts, lines and bounds, with three
// differences: a 404 answer ends the fetch at once (kNotFound: there is no such root), an answer
// past maxBytes ends it as kBodyCut (the next attempt would bring the same document), and a
// retryable status's Retry-After lengthens the pause before the next attempt (at most
// kLongestRetryAfter, never past the deadline).
// client is the one the caller's other requests went through (its connections are kept), or
// the error of its making.
FetchedManifest fetchRootDocument(Result<HttpGetClient>& client, const std::string& url,
                                  const FetchLines& lines, const FetchBounds& bounds,
                                  std::size_t maxBytes);

}  // namespace velto
