#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace velto {

// The mode of what the publisher writes for others to read: packages, manifests, public keys
// and signatures.
inline constexpr mode_t kPublicFileMode = 0644;

// The whole content of an input file; the error names what the file was to be ("manifest").
Result<std::string> readNamedFile(std::string_view what, const std::string& path);

}  // namespace velto
