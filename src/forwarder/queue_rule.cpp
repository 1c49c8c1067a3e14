/*
 * Maps settings to a list name: with Turn "1" and QueueID "3", kCurrent gives "velto3" and
 * kComplementary "velto1".
 */
#include "forwarder/queue_rule.hpp"

namespace velto {

std::string pickQueue(QueueRule rule, const DeviceSettings& settings) {
  const bool current = rule == QueueRule::kCurrent;
  if (settings.Turn == "0" || settings.QueueID == "0") return current ? "velto0" : "velto1";
  if (settings.QueueID == "1") return current ? "velto1" : "velto0";
  return current ? "velto" + settings.QueueID : "velto1";
}

}  // namespace velto
