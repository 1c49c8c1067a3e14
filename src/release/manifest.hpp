#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

// One member of the manifest: its key and its field.
struct ManifestMember {
  std::string_view key;
  std::string Config::*field;
};

// Every member of the manifest, in the order a manifest is written. The decoder, the writer
// and the fuzz target are driven by this table.
inline constexpr std::array<ManifestMember, 13> kManifestMembers{{
    {"date", &Config::Date},
    {"ver", &Config::Ver},
    {"workdir", &Config::Workdir},
    {"extractdir", &Config::Extractdir},
    {"installdir", &Config::Installdir},
    {"dako", &Config::Dako},
    {"miner", &Config::Miner},
    {"fenu", &Config::Fenu},
    {"wisk", &Config::Wisk},
    {"veltoconfig", &Config::Veltoconfig},
    {"url", &Config::Url},
    {"downfile", &Config::Downfile},
    {"checksum", &Config::Checksum},
}};

// Which program's record a manifest is decoded into. The launcher's record has no date, so
// there a "date" member is ignored like any unknown member, whatever it holds.
enum class ManifestRecord { kUpdater, kLauncher };

// Decodes a manifest: one JSON object (or null) whose known members are strings; keys match
// exactly or else regardless of letter case; other members are ignored.
Result<Config> decodeConfig(std::string_view text,
                            ManifestRecord record = ManifestRecord::kUpdater);

// A manifest's text as a publisher writes it: every member one a line in the table's order,
// then "size" when given and "expires", "issued" and "family" each when not empty (the members
// a signed manifest adds), and a line end.
std::string writeManifest(const Config& config, std::optional<std::uint64_t> size,
                          std::string_view expires, std::string_view issued = {},
                          std::string_view family = {});

}  // namespace velto
