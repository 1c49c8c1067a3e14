#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velto {

// The update manifest served by the update server.
struct Config {
  std::string Date;
  std::string Ver;         // version offered (semantic version)
  std::string Workdir;     // download directory
  std::string Extractdir;  // extraction directory, relative to Workdir
  std::string Installdir;  // directory of the marker file touch.json
  std::string Dako;
  std::string Miner;
  std::string Fenu;
  std::string Wisk;
  std::string Veltoconfig;
  std::string Url;       // prefix of the package URL
  std::string Downfile;  // package file name (.gz or .xz)
  std::string Checksum;  // SHA-256 of the package, lower-case hex
};

// Which program's record a manifest is decoded into. The launcher's record has no date, so
// there a "date" member is ignored like any unknown member, whatever it holds.
enum class ManifestRecord { kUpdater, kLauncher };

// Decodes a manifest: one JSON object (or null) whose known members are strings; keys match
// exactly or else regardless of letter case; other members are ignored.
Result<Config> decodeConfig(std::string_view text,
                            ManifestRecord record = ManifestRecord::kUpdater);

}  // namespace velto
