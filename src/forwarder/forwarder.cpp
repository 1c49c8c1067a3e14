#include "forwarder/forwarder.hpp"

#include <chrono>
#include <random>
#include <string>

#include "build_config.hpp"
#include "device/console.hpp"
#include "device/startup.hpp"
#include "forwarder/journal_stream.hpp"
#include "forwarder/record_preparer.hpp"
#include "redis/reliable_queue.hpp"

namespace velto {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);

}  // namespace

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
    return 0;
  }
  const std::string queueName = pickQueue(rule, s);
  logPrintf(1, "INFO MQTT QUEUE  : {} [{}]\n", queueName, s.QueueID);
  std::optional<std::size_t> cap = postWindowCap(s.Postwindow);
  if (!cap) {
    logPrintf(1, "WARN POST WINDOW is '{}' !!! RESET WINDOW {} AMEND\n", s.Postwindow,
              SendWindow::kLargest);
    cap = SendWindow::kLargest;
  }
  ReliableQueue queue(std::move(connection.value()), s.Mqnet, queueName, kConnectLimit);
  // Log readers tell the two builds apart by the decode-error line's spacing.
  RecordPreparer preparer(
      rule == QueueRule::kCurrent ? DecodeErrorSpacing::kWide : DecodeErrorSpacing::kNarrow, s);
  JournalStream stream(
      queue, preparer,
      StreamOptions{journalUrl(), *cap, options.jitter, std::random_device{}(), {}});
  return stream.run(s.Mqnet);
}

}  // namespace velto
