// A manifest's signature file. The input is read as one; what is read is written in the keyed
// form and read back, and then counted against a root of two release keys, as a device counts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "release/signature_file.hpp"
#include "release/signed_manifest.hpp"

namespace velto {
namespace {

constexpr std::string_view kBody = R"({"ver": "1.5.0"})";

// A root whose release role needs 2 of two keys that nobody holds: no signature the fuzzer
// makes can count, so every file must be refused.
const RootDocument& rootOfStrangers() {
  static const RootDocument root = [] {
    RootDocument made;
    made.version = 3;
    made.expires = SystemTime::max();
    const std::string a(32, '\x01');
    const std::string b(32, '\x02');
    const std::string idA = keyIdOf(a).value();
    const std::string idB = keyIdOf(b).value();
    made.keys = {{idA, a}, {idB, b}};
    made.roles = {{"root", RoleKeys{{idA}, 1}}, {"release", RoleKeys{{idA, idB}, 2}}};
    made.bytes = "-";  // a root document's, not a single-key build's
    return made;
  }();
  return root;
}

void check(std::string_view text) {
  const Result<std::vector<KeyedSignature>> read = parseSignatureFile(text);
  const Result<ManifestLimits> verified =
      verifyManifest(rootOfStrangers(), "bcm", kBody, text, SystemTime{}, std::nullopt);
  require(!verified.ok(), "no signature of an unknown key counts");
  if (!read) {
    require(!read.error().message.empty(), "a refusal says why");
    return;
  }
  require(text.size() <= kSignatureFileMaxBytes, "a signature file is within its bound");
  const std::vector<KeyedSignature>& signatures = read.value();
  require(signatures.size() <= kMaxSignatures, "at most 32 signatures");
  if (text.size() == 64) {
    require(
        signatures.size() == 1 && signatures[0].keyid.empty() && signatures[0].signature == text,
        "64 bytes are one raw signature");
    return;
  }
  for (const KeyedSignature& signature : signatures) {
    require(isKeyId(signature.keyid), "every entry names a key id");
    require(signature.signature.size() == 64, "every entry holds 64 bytes");
  }
  const std::string written = writeSignatureFile(signatures);
  require(written.size() <= kSignatureFileMaxBytes,
          "the most signatures written stay in the bound");
  const Result<std::vector<KeyedSignature>> again = parseSignatureFile(written);
  require(again.ok() && again.value().size() == signatures.size(), "a written file reads back");
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    require(again.value()[i].keyid == signatures[i].keyid &&
                again.value()[i].signature == signatures[i].signature,
            "a written file reads back entry for entry");
  }
}

}  // namespace
}  // namespace velto

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velto::check(velto::asText(data, size));
  return 0;
}
