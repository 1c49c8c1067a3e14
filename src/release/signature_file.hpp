#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "release/canonical_json.hpp"
#include "util/error.hpp"

namespace velto {

// A manifest's signature file is larger than this: refused unread (32 signatures in the JSON
// form take about 7 KiB).
inline constexpr std::size_t kSignatureFileMaxBytes = 8 * 1024;
// At most this many signatures in a signature file or on a root document.
inline constexpr std::size_t kMaxSignatures = 32;

// One signature with the id of the key that made it (the lowercase hexadecimal SHA-256 of the
// raw public key). A raw signature file names no key: keyid is then empty.
struct KeyedSignature {
  std::string keyid;
  std::string signature;  // the raw kEd25519SignatureSize bytes
};

// Reads a manifest's signature file, in either of its forms:
// - exactly 64 bytes: one raw Ed25519 signature, keyid empty (the form of a single-key build;
//   the JSON form of one signature is always longer);
// - a JSON text {"signatures": [{"keyid": "<64 hex>", "sig": "<128 hex>"}, ...]} of the trust
//   documents' subset (release/canonical_json.hpp), at most kMaxSignatures entries.
// Anything else, or more than kSignatureFileMaxBytes, is an error. A key named twice is no
// error here: it counts once when signatures are counted.
Result<std::vector<KeyedSignature>> parseSignatureFile(std::string_view bytes);

// The JSON form of a signature file, one line; signatures in the order given, none raw.
std::string writeSignatureFile(const std::vector<KeyedSignature>& signatures);

// The array of signature entries as found in a signature file and a root document; and back.
Result<std::vector<KeyedSignature>> signaturesFromJson(const JsonValue& array);
JsonValue signaturesToJson(const std::vector<KeyedSignature>& signatures);

// Whether text is a key id: 64 lowercase hexadecimal digits.
bool isKeyId(std::string_view text);

}  // namespace velto
