#pragma once

#include <chrono>
#include <string>

namespace velto {

using SystemTime = std::chrono::system_clock::time_point;

// The wall clock, read with clock_gettime(CLOCK_REALTIME) into a 64-bit count. Used instead of
// system_clock::now(), which some 32-bit C++ runtimes read through a 32-bit time_t.
SystemTime wallClockNow();

// Local time as "YYYY-MM-DD hh:mm:ss" (console log lines).
std::string logStamp(SystemTime when);
// Local time as "YYYY/MM/DD hh:mm:ss" (fatal start-up lines on standard error).
std::string fatalStamp(SystemTime when);
// Local date as "YYYYMMDD".
std::string dateStamp(SystemTime when);
// Local time of day as "hh:mm:ss.ffff", the fraction truncated to four digits.
std::string timeOfDayStamp(SystemTime when);

}  // namespace velto
