#include "util/error.hpp"

#include <string.h>

#include <array>

namespace velto {

Error systemError(std::string_view call, std::string_view path, int error) {
  std::string text(call);
  if (!path.empty()) text.append(" ").append(path);
  return Error{text.append(": ").append(errnoText(error))};
}

std::string errnoText(int error) {
  // strerror may share one buffer between threads, and the download's transfer thread reports
  // errors while the main thread logs. The GNU strerror_r returns the text, which is in buffer
  // or in static storage.
  std::array<char, 256> buffer{};
  return ::strerror_r(error, buffer.data(), buffer.size());
}

}  // namespace velto
