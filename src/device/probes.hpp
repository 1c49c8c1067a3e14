#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velto {

// The board's serial number: the third field of the first "Serial" line of /proc/cpuinfo
// that has three fields.
Result<std::string> getHardwareSerialNumber();
Result<std::string> hardwareSerialFrom(std::string_view cpuinfo);

// The boot id and the queue id: the named file's content trimmed of white space.
Result<std::string> getBootID(const std::string& path);
Result<std::string> getQueue(const std::string& path);

// Whether the probe host name resolves.
bool checkDNS();

// Whether the probe page answers (any HTTP status) within one second; logs a line when not.
bool checkInternetConnection();

}  // namespace velto
