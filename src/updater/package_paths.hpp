#pragma once

#include <string>
#include <string_view>

#include "release/manifest.hpp"

namespace velto {

// Where the package of a manifest is saved and extracted, and where it is fetched from.
// Joined by plain concatenation, as the update server's manifests expect.
struct PackagePaths {
  std::string saveFile;     // work directory + Downfile
  std::string extractDir;   // work directory + Extractdir
  std::string downloadUrl;  // Url + Downfile, no separator added
};

// The work directory with a "/" at its end (an empty one becomes "/").
std::string withTrailingSlash(std::string_view workdir);

// The paths of the manifest's package, from its work directory already ending in "/".
PackagePaths packagePaths(const Config& config, std::string_view workdir);

// The extension of the path's last element, dot included: from its last "." to the end;
// empty when that element has no ".".
std::string_view fileExtension(std::string_view path);

}  // namespace velto
