/*
 * Decodes manifest text by binding member names to the strings of a local Config, which is
 * returned only if the decode succeeds.
 */
#include "manifest/manifest.hpp"

#include "json/record_decoder.hpp"

namespace velto {

Result<Config> decodeConfig(std::string_view text, ManifestRecord record) {
  Config config;
  RecordDecoder decoder;
  // Without this binding the decoder ignores the member, so "date": 5 is a type error for the
  // updater only.
  if (record == ManifestRecord::kUpdater) decoder.field("date", config.Date);
  decoder.field("ver", config.Ver)
      .field("workdir", config.Workdir)
      .field("extractdir", config.Extractdir)
      .field("installdir", config.Installdir)
      .field("dako", config.Dako)
      .field("miner", config.Miner)
      .field("fenu", config.Fenu)
      .field("wisk", config.Wisk)
      .field("veltoconfig", config.Veltoconfig)
      .field("url", config.Url)
      .field("downfile", config.Downfile)
      .field("checksum", config.Checksum);
  if (Status status = decoder.decode(text); !status) return status.error();
  return config;
}

}  // namespace velto
