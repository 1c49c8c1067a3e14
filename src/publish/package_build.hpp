#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/archive_reader.hpp"
#include "release/manifest.hpp"
#include "util/error.hpp"

namespace velto {

// What `veltopack build` makes: a package of sourceDir and its manifest, both in outDir.
struct PackageRequest {
  std::string sourceDir;
  std::string outDir;
  std::string manifestName;  // the manifest's file name in outDir
  Compression compression = Compression::kGzip;
  std::int64_t mtime = 0;  // every entry's modification time, seconds since the epoch
  // The manifest's members the publisher chooses; its checksum comes from the package.
  Config members;
  std::string expires;  // RFC 3339; empty: the manifest does not expire
  std::string issued;   // RFC 3339, the signing time; empty: none
  std::string family;   // the board family it is for; empty: any
};

struct BuiltPackage {
  std::string packagePath;
  std::string manifestPath;
  std::string checksum;  // SHA-256, lowercase hex
  std::uint64_t size = 0;
  std::size_t entries = 0;
  bool oldSignatureRemoved = false;  // a <manifest>.sig of an earlier build was removed
};

// Writes the package (every directory before what it holds, entries sorted by name, owner and
// group 0, the request's mtime) and then its manifest, each under a temporary name until it is
// complete. The same request over the same files gives the same bytes. Refuses a package or
// manifest name that is not a plain file name, a package name whose extension is not the
// compression's (.gz, .xz: the device picks its decompressor by it), an expiry that is no
// RFC 3339 time, and an outDir inside sourceDir. A signature left beside the manifest by an
// earlier build no longer matches and is removed.
Result<BuiltPackage> buildPackage(const PackageRequest& request);

}  // namespace velto
