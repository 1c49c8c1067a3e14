// One device of the fleet benchmark: the forwarder's record loop on a queue of its own, with
// the backoff's jitter rule chosen on the command line.
//
//   fleet_device QUEUE upper-half|full-span SEED
//
// The settings are loaded as fenu loads them (the sandbox's /fsapp); only the queue's name
// differs, so that many devices can share one Redis. The loop is fenu's: each record is
// delivered before the next is taken, a record without an answer stays first and is tried
// again after a pause drawn from a span that doubles from 1 s up to 60 s. SEED seeds the
// pauses, so that a run can be repeated.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "device/startup.hpp"
#include "forwarder/journal_forwarder.hpp"
#include "forwarder/queue_rule.hpp"
#include "redis/redis_connection.hpp"
#include "redis/reliable_queue.hpp"
#include "util/retry_schedule.hpp"

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kFailedPopPause = std::chrono::milliseconds(100);
constexpr auto kFirstKeptPause = std::chrono::seconds(1);
constexpr auto kLastKeptPause = std::chrono::seconds(60);

int consume(velto::ReliableQueue& queue, velto::JournalForwarder& forwarder, velto::Jitter jitter,
            std::uint64_t seed) {
  velto::RetrySchedule pauses(kFirstKeptPause, kLastKeptPause, seed, jitter);
  for (;;) {
    velto::Result<std::string_view> record = queue.take();
    if (!record) {
      if (queue.serverLacksMoves()) return 1;
      std::this_thread::sleep_for(kFailedPopPause);
      continue;
    }
    while (forwarder.forwardJournal(record.value()) == velto::RecordOutcome::kUnanswered)
      std::this_thread::sleep_for(pauses.next());
    pauses.reset();
    queue.acknowledge();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view rule = argc == 4 ? argv[2] : "";
  if (rule != "upper-half" && rule != "full-span") {
    std::fprintf(stderr, "usage: fleet_device QUEUE upper-half|full-span SEED\n");
    return 2;
  }
  const velto::Jitter jitter =
      rule == "full-span" ? velto::Jitter::kFullSpan : velto::Jitter::kUpperHalf;
  const std::uint64_t seed = std::stoull(argv[3]);
  velto::Result<velto::DeviceSettings> settings =
      velto::startProgram(velto::LoadFailureReport::kFatalLine);
  if (!settings) return 1;
  velto::Result<velto::RedisConnection> connection =
      velto::RedisConnection::dial(settings.value().Mqnet, kConnectLimit);
  if (!connection) {
    std::fprintf(stderr, "fleet_device: %s\n", connection.error().message.c_str());
    return 1;
  }
  velto::ReliableQueue queue(std::move(connection.value()), settings.value().Mqnet, argv[1],
                             kConnectLimit);
  velto::JournalForwarder forwarder(velto::QueueRule::kCurrent, settings.value());
  return consume(queue, forwarder, jitter, seed);
}
