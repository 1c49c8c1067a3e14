// One device of the fleet benchmark: the forwarder's record loop on a queue of its own, with
// the backoff's jitter rule chosen on the command line.
//
//   fleet_device QUEUE upper-half|full-span SEED
//
// The settings are loaded as fenu loads them (the sandbox's /fsapp); only the queue's name
// differs, so that many devices can share one Redis. The loop is fenu's (JournalStream, with
// the adaptive window); SEED seeds the pauses' jitter, so that a run can be repeated.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "device/startup.hpp"
#include "forwarder/forwarder.hpp"
#include "forwarder/journal_stream.hpp"
#include "forwarder/record_preparer.hpp"
#include "redis/redis_connection.hpp"
#include "redis/reliable_queue.hpp"
#include "util/retry_schedule.hpp"

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(30);

int runDevice(int argc, char** argv) {
  const std::string_view rule = argc == 4 ? argv[2] : "";
  const std::string_view seedText = argc == 4 ? argv[3] : "";
  std::uint64_t seed = 0;
  const auto [end, parsed] =
      std::from_chars(seedText.data(), seedText.data() + seedText.size(), seed);
  if ((rule != "upper-half" && rule != "full-span") || parsed != std::errc{} ||
      end != seedText.data() + seedText.size()) {
    std::fprintf(stderr, "usage: fleet_device QUEUE upper-half|full-span SEED\n");
    return 2;
  }
  const velto::Jitter jitter =
      rule == "full-span" ? velto::Jitter::kFullSpan : velto::Jitter::kUpperHalf;
  velto::Result<velto::DeviceSettings> settings =
      velto::startProgram(velto::LoadFailureReport::kFatalLine);
  if (!settings) return 1;
  const velto::DeviceSettings& s = settings.value();
  velto::Result<velto::RedisConnection> connection =
      velto::RedisConnection::dial(s.Mqnet, kConnectLimit);
  if (!connection) {
    std::fprintf(stderr, "fleet_device: %s\n", connection.error().message.c_str());
    return 1;
  }
  velto::ReliableQueue queue(std::move(connection.value()), s.Mqnet, argv[1], kConnectLimit,
                             velto::kDefaultRecordLimit, {});
  velto::RecordPreparer preparer(velto::DecodeErrorSpacing::kWide, s);
  velto::JournalStream stream(
      queue, preparer,
      velto::StreamOptions{velto::journalUrl(), velto::SendWindow::kLargest, jitter, seed, {}});
  return stream.run(s.Mqnet);
}

}  // namespace

int main(int argc, char** argv) {
  // A failed allocation or format ends this benchmark program with a line, not an abort.
  try {
    return runDevice(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "fleet_device: %s\n", failure.what());
    return 1;
  }
}
