#pragma once

#include "forwarder/queue_rule.hpp"

namespace velto {

// The forwarder's whole run for one build; returns the exit status.
int runForwarder(QueueRule rule);

}  // namespace velto
