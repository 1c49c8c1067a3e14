#include "download/package_download.hpp"

namespace velto {

Status downloadFile(const std::string&, const std::string&) { return Error{"not built yet"}; }

}  // namespace velto
