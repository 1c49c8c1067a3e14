/*
 * Decodes signatures from a bare 64-byte file or from JSON, and writes the JSON form.
 * parseSignatureFile tells the forms apart and hands the JSON array to signaturesFromJson, which
 * parseRootDocument uses too. One malformed entry refuses the whole list. The checks here are of
 * shape alone: verification comes afterwards, from code that holds the root's keys.
 */
#include "release/signature_file.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "release/hex_bytes.hpp"
#include "signature/ed25519.hpp"

namespace velto {
namespace {

constexpr std::size_t kKeyIdDigits = 64;

Result<KeyedSignature> signatureFromJson(const JsonValue& entry) {
  const JsonValue* keyid = entry.find("keyid");
  const JsonValue* sig = entry.find("sig");
  if (entry.kind != JsonValue::Kind::kObject || entry.memberOutside({"keyid", "sig"}) != nullptr ||
      keyid == nullptr || sig == nullptr || keyid->kind != JsonValue::Kind::kString ||
      sig->kind != JsonValue::Kind::kString) {
    return Error{"a signature entry is no {\"keyid\": text, \"sig\": text}"};
  }
  // Only lowercase digits pass, so an id has one spelling and can be compared as text. The empty
  // id that marks a raw signature is refused here too.
  if (!isKeyId(keyid->text)) {
    return Error{
        fmt::format("the key id \"{}\" is no 64 lowercase hexadecimal digits", keyid->text)};
  }
  std::optional<std::string> raw = bytesOfHex(sig->text);
  if (!raw || raw->size() != kEd25519SignatureSize) {
    return Error{fmt::format("the signature of key {} is no {} lowercase hexadecimal digits",
                             keyid->text, 2 * kEd25519SignatureSize)};
  }
  return KeyedSignature{keyid->text, std::move(*raw)};
}

}  // namespace

bool isKeyId(std::string_view text) {
  return text.size() == kKeyIdDigits && bytesOfHex(text).has_value();
}

Result<std::vector<KeyedSignature>> signaturesFromJson(const JsonValue& array) {
  if (array.kind != JsonValue::Kind::kArray) return Error{"\"signatures\" is no array"};
  // An empty array passes and gives an empty list, which later fails a threshold of 1 or more.
  if (array.items.size() > kMaxSignatures) {
    return Error{
        fmt::format("{} signatures, more than the {} allowed", array.items.size(), kMaxSignatures)};
  }
  std::vector<KeyedSignature> signatures;
  signatures.reserve(array.items.size());
  for (const JsonValue& entry : array.items) {
    VELTO_TRY_ASSIGN(KeyedSignature signature, signatureFromJson(entry));
    signatures.push_back(std::move(signature));
  }
  return signatures;
}

// A raw signature would come out with an empty keyid, which signatureFromJson refuses on reading
// back.
JsonValue signaturesToJson(const std::vector<KeyedSignature>& signatures) {
  std::vector<JsonValue> entries;
  entries.reserve(signatures.size());
  for (const KeyedSignature& signature : signatures) {
    entries.push_back(jsonObject(
        {{"keyid", jsonString(signature.keyid)}, {"sig", jsonString(hexOf(signature.signature))}}));
  }
  return jsonArray(std::move(entries));
}

Result<std::vector<KeyedSignature>> parseSignatureFile(std::string_view bytes) {
  if (bytes.size() > kSignatureFileMaxBytes) {
    return Error{fmt::format("the signature file holds {} bytes, more than the {} allowed",
                             bytes.size(), kSignatureFileMaxBytes)};
  }
  // Length decides before content, because raw signature bytes may be anything, even begin with a
  // brace. JSON with a valid entry cannot be 64 bytes long: its two hexadecimal strings alone take
  // 192.
  if (bytes.size() == kEd25519SignatureSize) {
    return std::vector<KeyedSignature>{KeyedSignature{"", std::string(bytes)}};
  }
  const std::size_t first = bytes.find_first_not_of(" \t\r\n");
  // An empty or blank file gives npos, which must be tested before bytes is indexed.
  if (first == std::string_view::npos || bytes[first] != '{') {
    // Neither form: worded as the single-key form always was.
    return Error{
        fmt::format("the signature holds {} bytes, not {}", bytes.size(), kEd25519SignatureSize)};
  }
  Result<JsonValue> file = parseCanonicalJson(bytes);
  if (!file) return file.error().context("the signature file");
  const JsonValue* signatures = file.value().find("signatures");
  if (signatures == nullptr || file.value().memberOutside({"signatures"}) != nullptr) {
    return Error{"the signature file: no object of \"signatures\" alone"};
  }
  Result<std::vector<KeyedSignature>> read = signaturesFromJson(*signatures);
  if (!read) return read.error().context("the signature file");
  return read;
}

std::string writeSignatureFile(const std::vector<KeyedSignature>& signatures) {
  return canonicalJson(jsonObject({{"signatures", signaturesToJson(signatures)}})) + "\n";
}

}  // namespace velto
