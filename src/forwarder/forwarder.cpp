#include "forwarder/forwarder.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include "device/console.hpp"
#include "device/startup.hpp"
#include "forwarder/journal_forwarder.hpp"
#include "redis/redis_connection.hpp"

namespace velto {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);
// Bounds the rate of error lines while Redis is unavailable.
constexpr auto kFailedPopPause = std::chrono::milliseconds(100);

// Pops records for ever. A broken connection is opened again before the next pop, so the
// forwarder recovers by itself when Redis restarts.
[[noreturn]] void consume(RedisConnection connection, const std::string& mqnet,
                          const std::string& queue, JournalForwarder& forwarder) {
  std::optional<RedisConnection> current(std::move(connection));
  for (;;) {
    Result<std::string> record = Error{};
    if (!current) {
      Result<RedisConnection> redialled = RedisConnection::dial(mqnet, kConnectLimit);
      if (redialled) {
        current.emplace(std::move(redialled.value()));
      } else {
        record = redialled.error();
      }
    }
    if (current) {
      record = current->blockingPopLeft(queue);
      if (!record && current->broken()) current.reset();
    }
    if (!record) {
      logPrintf(1, "ERR! redis BLPOP Failed: {}\n", record.error().message);
      std::this_thread::sleep_for(kFailedPopPause);
      continue;
    }
    forwarder.forwardJournal(record.value());
  }
}

}  // namespace

int runForwarder(QueueRule rule) {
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
  JournalForwarder forwarder(rule, s);
  consume(std::move(connection.value()), s.Mqnet, queue, forwarder);
}

}  // namespace velto
