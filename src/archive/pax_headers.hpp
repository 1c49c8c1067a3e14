#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto {

// The parts of a tar header block that the header checks read (POSIX ustar layout).
inline constexpr std::size_t kTarBlock = 512;
inline constexpr std::size_t kTarSizeOffset = 124;  // the entry's content length
inline constexpr std::size_t kTarSizeLength = 12;
inline constexpr std::size_t kTarTypeOffset = 156;  // one byte: '0' a file, 'x' pax, ...

// A numeric header field: octal digits after optional blanks and zero bytes, read up to the
// first other byte (an empty run reads 0), or GNU's base-256 form (first byte 0x80, the rest
// big-endian). Nothing for a negative base-256 value or one past 64 bits.
std::optional<std::uint64_t> tarNumberField(std::string_view field);

// Whether every record of a pax extended header has the form "<length> <key>=<value>\n": a
// decimal length that counts the whole record, a blank, a key that is not empty, "=", and the
// line break that ends the record. No records at all is well-formed.
bool wellFormedPaxRecords(std::string_view records);

// Whether headers, the header blocks (with their contents) that precede an entry's own header,
// hold two or more extended headers ('x', or Solaris's 'X'), all well-formed, besides headers
// of the kinds that may stand between them (global 'g', GNU long names 'L' and 'K'). The walk
// stops at the first block of another type; a size that runs past the bytes given is false.
bool replacedExtendedHeadersOnly(std::string_view headers);

}  // namespace velto
