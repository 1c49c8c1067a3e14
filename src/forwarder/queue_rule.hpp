#pragma once

#include <string>

#include "device/device_settings.hpp"

namespace velto {

// Which Redis list a forwarder build drains: the current queue or the complementary one.
enum class QueueRule { kCurrent, kComplementary };

// The list name for this build: "velto0", "velto1" or, with the current-queue rule and a
// queue id other than "0" or "1", "velto" followed by the queue id.
std::string pickQueue(QueueRule rule, const DeviceSettings& settings);

}  // namespace velto
