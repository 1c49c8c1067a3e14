#pragma once

#include <string>

#include "forwarder/queue_rule.hpp"
#include "util/retry_schedule.hpp"

namespace velto {

// What a build of the forwarder may choose beyond the settings file.
struct ForwarderOptions {
  // How the pause before a kept record's next try is drawn from its span.
  Jitter jitter = Jitter::kFullSpan;
};

// Where every record is posted: the journal server this build was made for.
std::string journalUrl();

// The forwarder's whole run for one build; returns the exit status.
int runForwarder(QueueRule rule, const ForwarderOptions& options = {});

}  // namespace velto
