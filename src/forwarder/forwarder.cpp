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
  const std::string queue = pickQueue(rule, s);
  logPrintf(1, "INFO MQTT QUEUE  : {} [{}]\n", queue, s.QueueID);
  std::optional<std::size_t> cap = postWindowCap(s.Postwindow);
  if (!cap) {
    logPrintf(1, "WARN POST WINDOW is '{}' !!! RESET WINDOW {} AMEND\n", s.Postwindow,
              SendWindow::kLargest);
    cap = SendWindow::kLargest;
  }
  ReliableQueue records(std::move(connection.value()), s.Mqnet, queue, kConnectLimit);
  JournalForwarder forwarder(rule, s);
  JournalStream stream(records, forwarder,
                       StreamOptions{journalUrl(), *cap, options.jitter, std::random_device{}()});
  return stream.run(s.Mqnet);
}

}  // namespace velto
