#include "util/error.hpp"

#include <cstring>

namespace velto {

Error systemError(std::string_view call, std::string_view path, int error) {
  std::string text(call);
  if (!path.empty()) text.append(" ").append(path);
  return Error{text.append(": ").append(std::strerror(error))};
}

}  // namespace velto
