#include "release/manifest.hpp"

#include "json/object_writer.hpp"
#include "json/record_decoder.hpp"
#include "release/signed_manifest.hpp"

namespace velto {

Result<Config> decodeConfig(std::string_view text, ManifestRecord record) {
  Config config;
  RecordDecoder decoder;
  for (const ManifestMember& member : kManifestMembers) {
    if (record == ManifestRecord::kLauncher && member.field == &Config::Date) continue;
    // Only binds the key to its field; decode fills the fields afterwards, so config must stay in
    // place until then.
    decoder.field(std::string(member.key), config.*member.field);
  }
  if (Status status = decoder.decode(text); !status) return status.error();
  return config;
}

std::string writeManifest(const Config& config, std::optional<std::uint64_t> size,
                          std::string_view expires, std::string_view issued,
                          std::string_view family) {
  ObjectWriter writer(JsonLayout::kIndented);
  for (const ManifestMember& member : kManifestMembers)
    writer.add(member.key, config.*member.field);
  if (size) writer.add(kSizeMember, *size);
  if (!expires.empty()) writer.add(kExpiresMember, expires);
  if (!issued.empty()) writer.add(kIssuedMember, issued);
  if (!family.empty()) writer.add(kFamilyMember, family);
  return writer.finish() + "\n";
}

}  // namespace velto
