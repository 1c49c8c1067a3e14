#include "forwarder/forwarder.hpp"

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "device/console.hpp"
#include "device/startup.hpp"
#include "forwarder/journal_forwarder.hpp"
#include "redis/reliable_queue.hpp"
#include "util/duration.hpp"
#include "util/retry_schedule.hpp"

namespace velto {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);
// Bounds the rate of error lines while Redis is unavailable.
constexpr auto kFailedPopPause = std::chrono::milliseconds(100);
// The pause before a record without an answer is tried again: doubled after each round from
// the first to the last, with jitter (see RetrySchedule).
constexpr auto kFirstKeptPause = std::chrono::seconds(1);
constexpr auto kLastKeptPause = std::chrono::seconds(60);

// "17 records wait behind it", or why that is not known.
std::string waitingBehind(Result<std::int64_t> waiting) {
  if (!waiting)
    return fmt::format("records waiting behind it unknown: {}", waiting.error().message);
  return fmt::format("{} record{} behind it", waiting.value(),
                     waiting.value() == 1 ? " waits" : "s wait");
}

// Takes records for ever, each delivered before the next is taken. A record without an
// answer stays first, in Redis, and is tried again after a pause that grows; the records
// that arrive meanwhile wait behind it. Returns only when the server cannot serve the queue.
int consume(ReliableQueue& queue, const std::string& mqnet, JournalForwarder& forwarder) {
  RetrySchedule pauses(kFirstKeptPause, kLastKeptPause, std::random_device{}());
  for (;;) {
    Result<std::string_view> record = queue.take();
    if (!record) {
      if (queue.serverLacksMoves()) {
        logPrintf(
            1, "ERR! redis server {} cannot move records (BLMOVE needs Redis 6.2 or later): {}\n",
            mqnet, record.error().message);
        return 1;
      }
      logPrintf(1, "ERR! redis BLPOP Failed: {}\n", record.error().message);
      std::this_thread::sleep_for(kFailedPopPause);
      continue;
    }
    while (forwarder.forwardJournal(record.value()) == RecordOutcome::kUnanswered) {
      const std::chrono::milliseconds pause = pauses.next();
      logPrintf(1, "WARN JOURNAL KEPT : no answer, next try in {}, {}\n", formatDuration(pause),
                waitingBehind(queue.waiting()));
      std::this_thread::sleep_for(pause);
    }
    pauses.reset();
    queue.acknowledge();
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
  ReliableQueue records(std::move(connection.value()), s.Mqnet, queue, kConnectLimit);
  JournalForwarder forwarder(rule, s);
  return consume(records, s.Mqnet, forwarder);
}

}  // namespace velto
