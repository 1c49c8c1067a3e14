#pragma once

#include <hiredis/hiredis.h>

#include <chrono>

namespace velto {

// hiredis takes its time-outs as a struct timeval by value, which carries the library's own
// time_t: on a 32-bit device it may be narrower than ours. These calls live in
// hiredis_timeouts.cpp, built with the library's time size.

// redisConnectWithTimeout: connects to host:port within `limit` (whole seconds).
redisContext* redisConnectWithin(const char* host, int port, std::chrono::seconds limit);

// redisSetTimeout with no limit: a command waits for as long as the server holds it.
int redisClearCommandTimeout(redisContext* context);

}  // namespace velto
