/*
 * Formats a system-clock time as local time in several fixed layouts. The functions share one
 * conversion to calendar parts and keep no state.
 */
#include "device/clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace velto {
namespace {

// Fractions of a second are lost here. localtime_r fills the caller's own struct, so threads don't
// share a result buffer.
std::tm localParts(SystemTime when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

}  // namespace

std::string logStamp(SystemTime when) {
  const std::tm t = localParts(when);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

std::string fatalStamp(SystemTime when) {
  const std::tm t = localParts(when);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

std::string dateStamp(SystemTime when) {
  const std::tm t = localParts(when);
  return fmt::format("{:04}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::string timeOfDayStamp(SystemTime when) {
  const std::tm t = localParts(when);
  const auto sinceEpoch = when.time_since_epoch();
  // Flooring keeps the remainder non-negative, even before the epoch. A remainder of 345678
  // microseconds gives 3456: digits are cut, not rounded, so the value stays at most 9999.
  const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto tenThousandths =
      std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch - wholeSeconds).count() / 100;
  return fmt::format("{:02}:{:02}:{:02}.{:04}", t.tm_hour, t.tm_min, t.tm_sec, tenThousandths);
}

}  // namespace velto
