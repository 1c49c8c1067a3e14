/*
 * Judges the raw header bytes in front of a tar entry by walking them block by block. Each size
 * field gives the distance to the next header, and each pax header's content is checked record by
 * record on the way. The functions keep no state and only narrow views into the caller's bytes.
 */
#include "archive/pax_headers.hpp"

#include "util/decimal.hpp"

namespace velto {

std::optional<std::uint64_t> tarNumberField(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    if (static_cast<unsigned char>(field[0]) != 0x80) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : field.substr(1)) {
      // Tested before the shift, which would push a used top byte out; leading zero bytes pass.
      if (value >> 56 != 0) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(c);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\0')) ++i;
  std::uint64_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 60 != 0) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  return value;
}

bool wellFormedPaxRecords(std::string_view records) {
  while (!records.empty()) {
    // "<length> <key>=<value>\n", the length counting the whole record.
    const std::size_t digits = records.find(' ');
    if (digits == std::string_view::npos) return false;
    const UnsignedConversion counted =
        parseUnsigned(records.substr(0, digits), {0, records.size()});
    if (!counted.exact()) return false;
    const auto length = static_cast<std::size_t>(counted.value);
    // A length of at least digits + 2 keeps the subtraction below from wrapping. For "12
    // path=a/b\n", digits is 2 and the body is the 8 bytes "path=a/b".
    if (length <= digits + 1 || records[length - 1] != '\n') return false;
    const std::string_view body = records.substr(digits + 1, length - digits - 2);
    const std::size_t equals = body.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    records.remove_prefix(length);
  }
  return true;
}

bool replacedExtendedHeadersOnly(std::string_view headers) {
  int extended = 0;
  while (headers.size() >= kTarBlock) {
    const char type = headers[kTarTypeOffset];
    if (std::string_view("xXgLK").find(type) == std::string_view::npos) break;
    const std::optional<std::uint64_t> size =
        tarNumberField(headers.substr(kTarSizeOffset, kTarSizeLength));
    // The loop condition keeps this subtraction from wrapping.
    if (!size || *size > headers.size() - kTarBlock) return false;
    const auto length = static_cast<std::size_t>(*size);
    if (type == 'x' || type == 'X') {
      if (!wellFormedPaxRecords(headers.substr(kTarBlock, length))) return false;
      ++extended;
    }
    // Content is padded to whole blocks: size 513 steps 512 + 1024 = 1536 bytes, size 0 just 512.
    const std::size_t step = kTarBlock + (length + kTarBlock - 1) / kTarBlock * kTarBlock;
    if (step > headers.size()) return false;
    headers.remove_prefix(step);
  }
  // A lone extended header replaces nothing, so its warning stands.
  return extended >= 2;
}

}  // namespace velto
