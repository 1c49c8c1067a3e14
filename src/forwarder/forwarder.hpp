#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "forwarder/queue_rule.hpp"
#include "util/retry_schedule.hpp"

namespace velto {

// What a build of the forwarder may choose beyond the settings file.
struct ForwarderOptions {
  // How the pause before a kept record's next try is drawn from its span.
  Jitter jitter = Jitter::kFullSpan;
};

// The longest record taken from Redis, in bytes, when RECORDLIMIT is empty: a journal record
// is a few hundred bytes, and a full window of records this long, with their posts, stays
// within a few tens of MiB of a device's few hundred.
inline constexpr std::size_t kDefaultRecordLimit = 256 * 1024;
// The most and the least RECORDLIMIT may ask.
inline constexpr std::size_t kLeastRecordLimit = 1024;
inline constexpr std::size_t kMostRecordLimit = 16 * 1024 * 1024;

// The longest record from the RECORDLIMIT setting: the default when it is empty, nothing when
// it is not a whole number of bytes from kLeastRecordLimit to kMostRecordLimit.
std::optional<std::size_t> recordLimit(std::string_view setting);

// Where every record is posted: the journal server this build was made for.
std::string journalUrl();

// The forwarder's whole run for one build; returns the exit status.
int runForwarder(QueueRule rule, const ForwarderOptions& options = {});

}  // namespace velto
