/*
 * Carries the forwarder from start to exit: it loads the device settings, dials Redis, turns two
 * text settings into limits, and lets a stream move records from the queue to the journal server.
 * Failed settings or a failed first dial end the run early, while a bad limit or a failed service
 * notification costs only a log line. The stream reports its turns through a callback, which turns
 * them into status text and signs of life for the service manager. That callback and the start-up
 * code share one ready flag, so whichever comes first announces readiness.
 */
#include "forwarder/forwarder.hpp"

#include <chrono>
#include <random>
#include <string>
#include <utility>

#include "build_config.hpp"
#include "device/console.hpp"
#include "device/startup.hpp"
#include "forwarder/journal_stream.hpp"
#include "forwarder/record_preparer.hpp"
#include "redis/reliable_queue.hpp"
#include "service/service_notifier.hpp"
#include "util/clock.hpp"
#include "util/decimal.hpp"

namespace velto {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);
// Why a message to the service manager failed: a line for who looks closer.
constexpr int kDetailLevel = 4;

// The unit's status text for one turn of the stream (`systemctl show -p StatusText`).
std::string turnStatus(const StreamTurn& turn, const std::string& queue, const std::string& mqnet) {
  switch (turn.activity) {
    case StreamTurn::Activity::kWaiting:
      return fmt::format("waiting for records on {}", queue);
    case StreamTurn::Activity::kPosting:
      return fmt::format("posting records of {}", queue);
    case StreamTurn::Activity::kPaused: {
      // The pause ends on the steady clock, which has no time of day, so the time left is added to
      // the wall clock: 42 s left at 10:00:05 shows 10:00:47.
      const auto left = turn.pausedUntil - std::chrono::steady_clock::now();
      const std::string until =
          timeOfDayStamp(wallClockNow() + std::chrono::duration_cast<SystemTime::duration>(left));
      // Cuts the stamp at its first dot; without one, find gives npos and substr keeps the whole
      // stamp.
      return fmt::format("paused until {} after a kept answer, {} record{} of {} in flight",
                         until.substr(0, until.find('.')), turn.inFlight,
                         turn.inFlight == 1 ? "" : "s", queue);
    }
    case StreamTurn::Activity::kRedisFailed:
      return fmt::format("redis {} failed, dialling again: {}", mqnet, turn.failure);
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return {};
}

// A failed notification is logged and dropped, so it never stops the forwarding.
void noteFailure(const Status& sent) {
  if (!sent) logPrintf(kDetailLevel, "INFO SERVICE NOTIFY : {}\n", sent.error().message);
}

}  // namespace

// Both bounds are inclusive: 1024 passes and 1023 gives nothing. The sign is tested before the
// cast, because a negative number would wrap to a huge size_t.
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
  Result<ServiceNotifier> notifier = ServiceNotifier::fromEnvironment();
  if (!notifier) {
    logPrintf(1, "WARN SERVICE NOTIFY : {}\n", notifier.error().message);
    notifier = ServiceNotifier::open("");
  }
  ServiceNotifier& service = notifier.value();
  logPrintf(1, "INFO MQTT SERVER : {}\n", s.Mqnet);
  noteFailure(service.status(fmt::format("dialling redis {}", s.Mqnet)));
  Result<RedisConnection> connection = RedisConnection::dial(s.Mqnet, kConnectLimit);
  if (!connection) {
    logPrintf(1, "ERR! redis.Dial Failed : {} - {}\n", connection.error().message, s.Mqnet);
    // Status 0, as the device's tools have always seen it: the unit's Restart=always starts
    // it again after RestartSec, while status 1 (RestartPreventExitStatus) is kept for a
    // server that can never serve the queue.
    return 0;
  }
  const std::string queueName = pickQueue(rule, s);
  logPrintf(1, "INFO MQTT QUEUE  : {} [{}]\n", queueName, s.QueueID);
  // Nothing comes back for a setting such as "0", and the window then falls back to the largest;
  // an empty setting gives the largest without a warning.
  std::optional<std::size_t> cap = postWindowCap(s.Postwindow);
  if (!cap) {
    logPrintf(1, "WARN POST WINDOW is '{}' !!! RESET WINDOW {} AMEND\n", s.Postwindow,
              SendWindow::kLargest);
    cap = SendWindow::kLargest;
  }
  // A setting of "512" is under the least limit, so it is warned about and replaced by 262144
  // bytes.
  std::optional<std::size_t> longest = recordLimit(s.Recordlimit);
  if (!longest) {
    logPrintf(1, "WARN RECORD LIMIT is '{}' !!! RESET LIMIT {} AMEND\n", s.Recordlimit,
              kDefaultRecordLimit);
    longest = kDefaultRecordLimit;
  }
  // The connection is moved into the queue, so later Redis questions must go through the queue.
  ReliableQueue queue(std::move(connection.value()), s.Mqnet, queueName, kConnectLimit, *longest,
                      [](const ReliableQueue::SetAside& aside) {
                        logPrintf(1, "ERR! RECORD TOO LONG : {} bytes, set aside to {}\n",
                                  aside.length, aside.list);
                      });
  // Ready once Redis answers, asked only under a service manager; when this first question
  // fails, the stream's first turn says ready.
  bool ready = false;
  if (service.enabled()) {
    if (Result<std::int64_t> waiting = queue.waiting(); waiting) {
      noteFailure(service.ready(fmt::format("redis {} answers, {} records wait on {}", s.Mqnet,
                                            waiting.value(), queueName)));
      ready = true;
    }
  }
  // Log readers tell the two builds apart by the decode-error line's spacing.
  RecordPreparer preparer(
      rule == QueueRule::kCurrent ? DecodeErrorSpacing::kWide : DecodeErrorSpacing::kNarrow, s);
  // Captures locals by reference, so they must outlive the stream's run. The stream calls this
  // before its takes and its waits for answers.
  const auto onTurn = [&](const StreamTurn& turn) {
    const std::string text = turnStatus(turn, queueName, s.Mqnet);
    // The exchange sets the flag whatever the send returns, so ready is tried once and not
    // repeated after a failure.
    if (!std::exchange(ready, true)) noteFailure(service.ready(text));
    noteFailure(service.alive(text, std::chrono::steady_clock::now()));
  };
  JournalStream stream(
      queue, preparer,
      StreamOptions{journalUrl(), *cap, options.jitter, std::random_device{}(), onTurn});
  // Loops until the Redis server proves unable to move records, then returns 1; other take
  // failures are retried inside.
  return stream.run(s.Mqnet);
}

}  // namespace velto
