/*
 * Returns the same error for every path, opening no file.
 */
#include "download/file_hash.hpp"

namespace velto {

Result<std::string> generateFileHash(const std::string&) { return Error{"not built yet"}; }

}  // namespace velto
