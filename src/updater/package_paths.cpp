/*
 * Derives a package's local paths and URL from the manifest by joining strings, and finds the
 * extension that selects the extractor.
 */
#include "updater/package_paths.hpp"

namespace velto {

std::string withTrailingSlash(std::string_view workdir) {
  std::string normalised(workdir);
  // The empty test comes first because back() needs a character.
  if (normalised.empty() || normalised.back() != '/') normalised += '/';
  return normalised;
}

PackagePaths packagePaths(const Config& config, std::string_view workdir) {
  const std::string base(workdir);
  return PackagePaths{base + config.Downfile, base + config.Extractdir,
                      config.Url + config.Downfile};
}

std::string_view fileExtension(std::string_view path) {
  const std::string_view::size_type slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string_view::size_type dot = name.rfind('.');
  // "/w/p.tar.gz" gives ".gz"; "/a.b/p" gives nothing. The view points into path's characters.
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

}  // namespace velto
