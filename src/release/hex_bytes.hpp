#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// The bytes as lowercase hexadecimal digits, two per byte.
std::string hexOf(std::string_view bytes);

// The bytes that lowercase hexadecimal text spells; nullopt for an odd length or any other
// character (upper case included: each byte has one spelling).
std::optional<std::string> bytesOfHex(std::string_view hex);

}  // namespace velto
