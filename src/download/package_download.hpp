#pragma once

#include <string>

#include "device/error.hpp"

namespace velto {

// Fetches url into the file at destination, resuming a partial file the server can complete.
// The transfer runs on a background thread while this thread logs a progress line every
// 500 ms; a transfer that receives nothing for 60 seconds fails. Logs "ERR! Download
// failed: ..." and returns the error on failure; what was written stays for the next call.
Status downloadFile(const std::string& destination, const std::string& url);

}  // namespace velto
