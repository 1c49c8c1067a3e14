#include "util/clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace velto {
namespace {

// Every time value of ours is 64-bit, also on the 32-bit device, so that it is right past
// 2038-01-19 (cmake/settings.cmake); a build that lost _TIME_BITS=64 stops here.
static_assert(sizeof(std::time_t) == 8, "time_t must be 64-bit");

std::tm localParts(SystemTime when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  const auto asTimeT = static_cast<std::time_t>(seconds);
  std::tm parts{};
  localtime_r(&asTimeT, &parts);
  return parts;
}

}  // namespace

SystemTime wallClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto sinceEpoch = std::chrono::seconds(static_cast<std::int64_t>(now.tv_sec)) +
                          std::chrono::nanoseconds(now.tv_nsec);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(sinceEpoch));
}

std::string logStamp(SystemTime when) {
  const std::tm t = localParts(when);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string fatalStamp(SystemTime when) {
  const std::tm t = localParts(when);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string dateStamp(SystemTime when) {
  const std::tm t = localParts(when);
  return fmt::format("{:04}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::string timeOfDayStamp(SystemTime when) {
  const std::tm t = localParts(when);
  const auto sinceEpoch = when.time_since_epoch();
  const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto tenThousandths =
      std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch - wholeSeconds).count() /
      100;
  return fmt::format("{:02}:{:02}:{:02}.{:04}", t.tm_hour, t.tm_min, t.tm_sec, tenThousandths);
}

}  // namespace velto
