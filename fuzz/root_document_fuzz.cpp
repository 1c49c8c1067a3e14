// The root document and the JSON subset it is written in. The input is read as a value of the
// subset and as a root document; what either accepts is checked against nlohmann's reading,
// written back, and read again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "release/canonical_json.hpp"
#include "release/root_document.hpp"

namespace velto {
namespace {

void checkValue(std::string_view text) {
  const Result<JsonValue> value = parseCanonicalJson(text);
  if (!value) return;
  const std::string canonical = canonicalJson(value.value());
  require(canonical.size() <= text.size(), "the canonical form is never longer than the text");
  const Result<JsonValue> again = parseCanonicalJson(canonical);
  require(again.ok(), "the canonical form reads back");
  require(canonicalJson(again.value()) == canonical, "the canonical form is a fixed point");
  // Whatever the subset takes is JSON, and means what JSON means: nlohmann's own
  // serialisation (sorted members, no blanks) of it is the canonical form.
  const nlohmann::json library = nlohmann::json::parse(text, nullptr, false);
  require(!library.is_discarded(), "what the subset takes is JSON");
  require(library.dump() == canonical, "the canonical form is JSON's sorted compact form");
}

bool sameRoot(const RootDocument& a, const RootDocument& b) {
  if (a.version != b.version || a.expires != b.expires || a.keys != b.keys ||
      a.roles.size() != b.roles.size() || a.signatures.size() != b.signatures.size() ||
      a.manifests.has_value() != b.manifests.has_value()) {
    return false;
  }
  for (const auto& [name, role] : a.roles) {
    const RoleKeys* other = b.role(name);
    if (other == nullptr || other->keyids != role.keyids || other->threshold != role.threshold) {
      return false;
    }
  }
  for (std::size_t i = 0; i < a.signatures.size(); ++i) {
    if (a.signatures[i].keyid != b.signatures[i].keyid ||
        a.signatures[i].signature != b.signatures[i].signature) {
      return false;
    }
  }
  if (a.manifests) {
    const ManifestRules& x = *a.manifests;
    const ManifestRules& y = *b.manifests;
    if (x.requireExpires != y.requireExpires || x.maxLifetime != y.maxLifetime ||
        x.bindFamily != y.bindFamily) {
      return false;
    }
  }
  return true;
}

void checkRoot(std::string_view text) {
  const Result<RootDocument> root = parseRootDocument(text);
  if (!root) {
    require(!root.error().message.empty(), "a refusal says why");
    return;
  }
  const RootDocument& r = root.value();
  require(text.size() <= kRootMaxBytes, "a root document is within its bound");
  require(r.bytes == text, "the root keeps its exact bytes");
  require(r.version >= 1, "a root's version is at least 1");
  require(!r.keys.empty() && r.keys.size() <= kRootMaxKeys, "a root has 1 to 32 keys");
  require(r.signatures.size() <= kMaxSignatures, "a root has at most 32 signatures");
  require(r.role(kRootRole) != nullptr && r.role(kReleaseRole) != nullptr,
          "a root has the roles root and release");
  for (const auto& [keyid, raw] : r.keys) {
    const Result<std::string> id = keyIdOf(raw);
    require(id.ok() && id.value() == keyid, "every key id is its key's digest");
  }
  for (const auto& [name, role] : r.roles) {
    require(role.threshold >= 1 && role.threshold <= role.keyids.size(),
            "every threshold lies within its role's keys");
    for (const std::string& keyid : role.keyids) {
      require(r.keys.contains(keyid), "every key of a role is a key of the root");
    }
  }
  // The canonical "signed" value is what the document holds, and the document written anew
  // from the members (in the writer's own spelling of the expiry) reads back the same.
  require(r.signingBytes() == std::string(kRootSigningPrefix) + r.canonical,
          "root signatures cover the prefix and the canonical value");
  const Result<RootDocument> written =
      parseRootDocument(writeRootDocument(r.canonical, r.signatures));
  require(written.ok() && written.value().canonical == r.canonical,
          "the document written from its canonical value reads back alike");
  const std::string rebuilt = canonicalSigned(r);
  const Result<RootDocument> fromMembers =
      parseRootDocument(writeRootDocument(rebuilt, r.signatures));
  // An expiry a second's fraction past the writer's whole seconds is the one thing it drops.
  require(fromMembers.ok(), "a root written from its members reads back");
  RootDocument truncated = r;
  truncated.expires = std::chrono::floor<std::chrono::seconds>(r.expires);
  require(sameRoot(truncated, fromMembers.value()), "a root written from its members is the same");
  // No signature the fuzzer makes verifies, so the next root over itself is always refused.
  require(!acceptNextRoot(r, text).ok(), "a root is never its own next version");
}

}  // namespace
}  // namespace velto

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velto::asText(data, size);
  velto::checkValue(text);
  velto::checkRoot(text);
  return 0;
}
