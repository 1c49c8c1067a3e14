#include "device/probes.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include "build_config.hpp"
#include "device/console.hpp"
#include "device/device_paths.hpp"
#include "http/url_probe.hpp"
#include "util/file_text.hpp"
#include "util/text.hpp"

namespace velto {
namespace {

Result<std::string> readTrimmed(const std::string& path) {
  VELTO_TRY_ASSIGN(const std::string content, readWholeFile(path));
  return std::string(trimSpace(content));
}

}  // namespace

Result<std::string> hardwareSerialFrom(std::string_view cpuinfo) {
  for (const std::string_view line : splitLines(cpuinfo)) {
    if (!line.starts_with("Serial")) continue;
    const auto fields = splitFields(line);
    if (fields.size() >= 3) return std::string(fields[2]);
  }
  return Error{"Hardware serial number not found"};
}

Result<std::string> getHardwareSerialNumber() {
  VELTO_TRY_ASSIGN(const std::string cpuinfo, readWholeFile(kCpuInfoPath));
  return hardwareSerialFrom(cpuinfo);
}

Result<std::string> getBootID(const std::string& path) { return readTrimmed(path); }

Result<std::string> getQueue(const std::string& path) { return readTrimmed(path); }

bool checkDNS() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service is given, as only the name matters; the addresses are freed unused.
  const int status = ::getaddrinfo(build::kProbeHost, nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  return status == 0;
}

bool checkInternetConnection() {
  // A failed lookup skips the page request. The one-second limit is passed to the request alone,
  // so a slow lookup can make the call take longer.
  if (checkDNS() && probeUrl(build::kProbeUrl, std::chrono::seconds(1)).ok()) return true;
  logPrintf(1, "ERR! checkInternetConnection() Failed\n");
  return false;
}

}  // namespace velto
