// Built with the time size of the hiredis we link (VELTO_LIBRARY_TIME_BITS), not ours.
#include "redis/hiredis_timeouts.hpp"

#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace velto {

static_assert(sizeof(std::time_t) * 8 == VELTO_LIBRARY_TIME_BITS,
              "hiredis_timeouts.cpp must be built with the library's time_t");

redisContext* redisConnectWithin(const char* host, int port, std::chrono::seconds limit) {
  timeval within{};
  within.tv_sec = static_cast<std::time_t>(std::clamp<std::chrono::seconds::rep>(
      limit.count(), 0, std::numeric_limits<std::time_t>::max()));
  return redisConnectWithTimeout(host, port, within);
}

int redisClearCommandTimeout(redisContext* context) { return redisSetTimeout(context, timeval{}); }

}  // namespace velto
