#include "forwarder/forwarder.hpp"

#include <chrono>
#include <random>
#include <string>

#include "build_config.hpp"
#include "device/console.hpp"
#include "device/startup.hpp"
#include "forwarder/journal_forwarder.hpp"
#include "forwarder/journal_stream.hpp"
#include "redis/reliable_queue.hpp"
#include "util/decimal.hpp"

namespace velto {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);

}  // namespace

std::optional<std::size_t> recordLimit(std::string_view setting) {
  if (setting.empty()) return kDefaultRecordLimit;
  const DecimalConversion number = parseDecimal32(setting);
  if (!number.exact() || number.value < 0) return std::nullopt;
  const auto bytes = static_cast<std::size_t>(number.value);
  if (bytes < kLeastRecordLimit || bytes > kMostRecordLimit) return std::nullopt;
  return bytes;
}

std::string journalUrl() {
  return fmt::format("https://{}/BYVZULRequestJournal.json", build::kJournalHost);
}

int runForwarder(QueueRule rule, const ForwarderOptions& options) {
  Result<DeviceSettings> settings = startProgram(LoadFailureReport::kFatalLine);
  if (!settings) return 1;
  const DeviceSettings& s = settings.value();
  logPrintf(1, "INFO MQTT SERVER : {}\n", s.Mqnet);
  Result<RedisConnection> connection = RedisConnection::dial(s.Mqnet, kConnectLimit);
  if (!connection) {
    logPrintf(1, "ERR! redis.Dial Failed : {} - {}\n", connection.error().message, s.Mqnet);
    // Status 0, as the device's tools have always seen it: the unit's Restart=always starts
    // it again after RestartSec, while status 1 (RestartPreventExitStatus) is kept for a
    // server that can never serve the queue.
    return 0;
  }
  const std::string queue = pickQueue(rule, s);
  logPrintf(1, "INFO MQTT QUEUE  : {} [{}]\n", queue, s.QueueID);
  std::optional<std::size_t> cap = postWindowCap(s.Postwindow);
  if (!cap) {
    logPrintf(1, "WARN POST WINDOW is '{}' !!! RESET WINDOW {} AMEND\n", s.Postwindow,
              SendWindow::kLargest);
    cap = SendWindow::kLargest;
  }
  std::optional<std::size_t> longest = recordLimit(s.Recordlimit);
  if (!longest) {
    logPrintf(1, "WARN RECORD LIMIT is '{}' !!! RESET LIMIT {} AMEND\n", s.Recordlimit,
              kDefaultRecordLimit);
    longest = kDefaultRecordLimit;
  }
  ReliableQueue records(std::move(connection.value()), s.Mqnet, queue, kConnectLimit, *longest,
                        [](const ReliableQueue::SetAside& aside) {
                          logPrintf(1, "ERR! RECORD TOO LONG : {} bytes, set aside to {}\n",
                                    aside.length, aside.list);
                        });
  JournalForwarder forwarder(rule, s);
  JournalStream stream(records, forwarder,
                       StreamOptions{journalUrl(), *cap, options.jitter, std::random_device{}()});
  return stream.run(s.Mqnet);
}

}  // namespace velto
