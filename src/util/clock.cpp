#include "util/clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace velto {
namespace {

// Every time value of ours is 64-bit, also on the 32-bit device, so that it is right past
// 2038-01-19 (cmake/settings.cmake); a build that lost _TIME_BITS=64 stops here.
static_assert(sizeof(std::time_t) == 8, "time_t must be 64-bit");

// The local calendar parts of the second that holds `when`. The forwarder stamps every record,
// many in one second, and the conversion reads the zone's rules each time, so the last second's
// parts are kept.
std::tm localParts(SystemTime when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  const auto asTimeT = static_cast<std::time_t>(seconds);
  thread_local std::time_t lastSecond = 0;
  thread_local std::tm lastParts{};
  thread_local bool known = false;
  if (!known || asTimeT != lastSecond) {
    std::tm parts{};
    localtime_r(&asTimeT, &parts);
    lastSecond = asTimeT;
    lastParts = parts;
    known = true;
  }
  return lastParts;
}

// Writes value as two decimal digits at out (value below 100).
void writeTwoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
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
  const auto tenThousandths = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch - wholeSeconds).count() /
      100);
  // Written by hand rather than formatted: the forwarder stamps every record with it.
  std::string stamp = "hh:mm:ss.ffff";
  writeTwoDigits(&stamp[0], t.tm_hour);
  writeTwoDigits(&stamp[3], t.tm_min);
  writeTwoDigits(&stamp[6], t.tm_sec);
  writeTwoDigits(&stamp[9], tenThousandths / 100);
  writeTwoDigits(&stamp[11], tenThousandths % 100);
  return stamp;
}

}  // namespace velto
