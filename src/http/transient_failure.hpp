#pragma once

#include <curl/curl.h>

namespace velto {

// Whether a transfer that ended with code may well succeed when tried again over the same
// link: the connection could not be made or broke (reset, refused, a name the resolver could
// not reach), the answer was cut short, or nothing arrived for the stall limit. Not a refused
// certificate, a malformed URL or a failure of our own side.
bool isLinkFailure(CURLcode code);

// Whether an answer with this status says "not now" rather than "no": 408 Request Timeout,
// 429 Too Many Requests, 502 Bad Gateway, 503 Service Unavailable, 504 Gateway Timeout.
bool isRetryableStatus(long status);

}  // namespace velto
