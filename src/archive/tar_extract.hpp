#pragma once

#include <string>

#include "device/error.hpp"

namespace velto {

// Unpacks a gzip- or xz-compressed tar archive into targetDir, in archive order: directories
// and regular files only, nothing outside targetDir. Stops at the first error; what was
// extracted until then stays.
Status extractTarGz(const std::string& archivePath, const std::string& targetDir);
Status extractTarXz(const std::string& archivePath, const std::string& targetDir);

}  // namespace velto
