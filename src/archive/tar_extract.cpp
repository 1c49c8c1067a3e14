#include "archive/tar_extract.hpp"

namespace velto {

Status extractTarGz(const std::string&, const std::string&) { return Error{"not built yet"}; }
Status extractTarXz(const std::string&, const std::string&) { return Error{"not built yet"}; }

}  // namespace velto
