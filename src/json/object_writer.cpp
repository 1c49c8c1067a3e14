/*
 * Builds JSON text in a buffer sized ahead of what is written, with used_ marking the end of the
 * real content. Each add() writes an opening, the name and the value by asking room() for space
 * and filling it. Where a length is not known beforehand, the code reserves the longest case and
 * then moves used_ back. The empty_ flag links the objects: closing one sets it, and the next
 * member then starts again at the front of the buffer.
 */
#include "json/object_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "json/plain_ascii.hpp"
#include "json/utf8.hpp"

namespace velto {
namespace {

// Writes the escape of an ASCII byte that is not copied as it stands; returns its length.
std::size_t writeAsciiEscape(char* out, unsigned char c) {
  const auto write = [out](std::string_view escape) {
    std::memcpy(out, escape.data(), escape.size());
    return escape.size();
  };
  switch (c) {
    case '"':
      return write("\\\"");
    case '\\':
      return write("\\\\");
    case '\b':
      return write("\\b");
    case '\f':
      return write("\\f");
    case '\n':
      return write("\\n");
    case '\r':
      return write("\\r");
    case '\t':
      return write("\\t");
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      return write(std::string_view(escape, sizeof escape));
    }
  }
}

// The longest escape written for one input byte: \u00xx, or \ufffd for a stray byte.
constexpr std::size_t kLongestEscape = 6;

}  // namespace

// Borrows a throwaway writer so that the name is escaped just as add() would do it; the 2 extra
// bytes are for the quotes. No opening is written, since that depends on the member's place in the
// object.
ObjectWriter::Name::Name(std::string_view name) {
  ObjectWriter writer(JsonLayout::kCompact, name.size() + 2);
  writer.appendString(name);
  head_.assign(writer.out_.data(), writer.used_);
  head_ += ':';
}

ObjectWriter::ObjectWriter(JsonLayout layout, std::size_t capacity)
    : layout_(layout), capacity_(capacity) {}

void ObjectWriter::grow(std::size_t n) {
  // Doubling keeps many small appends from copying the buffer each time, used_ + n covers one
  // large piece, and capacity_ sets the least size. Resizing can move the storage, so pointers
  // from an earlier room() call must not be used afterwards.
  out_.resize(std::max({out_.size() * 2, used_ + n, capacity_}));
}

void ObjectWriter::appendString(std::string_view text) {
  *room(1) = '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t plainEnd = endOfPlainAscii<'"', '\\', '<', '>', '&'>(text, i);
    append(text.substr(i, plainEnd - i));
    i = plainEnd;
    if (i == text.size()) break;
    const unsigned char c = byteAt(text, i);
    if (c < 0x80) {
      char* const at = room(kLongestEscape);
      // A line feed writes 2 of the 6 reserved bytes, so used_ goes back by 4; a less-than sign
      // fills all 6.
      used_ -= kLongestEscape - writeAsciiEscape(at, c);
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      append("\\ufffd");
      // Only one byte is skipped, so a well-formed sequence right after a stray byte is still
      // found.
      ++i;
    } else if (length == 3 && c == 0xE2 && byteAt(text, i + 1) == 0x80 &&
               (byteAt(text, i + 2) == 0xA8 || byteAt(text, i + 2) == 0xA9)) {
      // U+2028 and U+2029 end a line in JavaScript source.
      append(byteAt(text, i + 2) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      append(text.substr(i, length));
      i += length;
    }
  }
  *room(1) = '"';
}

std::size_t ObjectWriter::writeOpening(char* at) {
  std::size_t length = 1;
  if (empty_) {
    at[0] = '{';
    empty_ = false;
  } else {
    at[0] = ',';
  }
  if (layout_ == JsonLayout::kIndented) {
    std::memcpy(at + 1, "\n    ", 5);
    length += 5;
  }
  return length;
}

void ObjectWriter::beginMember(std::string_view key) {
  if (empty_) used_ = 0;  // the object before, when it was finished in place
  char* const at = room(kLongestOpening);
  used_ -= kLongestOpening - writeOpening(at);
  appendString(key);
  append(layout_ == JsonLayout::kIndented ? std::string_view(": ") : std::string_view(":"));
}

// The hot path of the upload bodies: the opening, the name and the separator in one piece of
// room, the name copied as escaped once.
void ObjectWriter::beginMember(const Name& name) {
  if (empty_) used_ = 0;  // the object before, when it was finished in place
  // For the name "id" this reserves 6 + 5 + 1 = 12 bytes; a compact member uses 6 of them, one for
  // the opening and 5 for the quoted name and colon.
  const std::size_t longest = kLongestOpening + name.head_.size() + 1;
  char* at = room(longest);
  at += writeOpening(at);
  std::memcpy(at, name.head_.data(), name.head_.size());
  at += name.head_.size();
  if (layout_ == JsonLayout::kIndented) *at++ = ' ';
  used_ = static_cast<std::size_t>(at - out_.data());
}

void ObjectWriter::appendDecimal(std::uint64_t value) {
  char digits[20];  // 18446744073709551615
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  append(std::string_view(digits, static_cast<std::size_t>(end.ptr - digits)));
}

ObjectWriter& ObjectWriter::add(std::string_view key, std::string_view value) {
  beginMember(key);
  appendString(value);
  return *this;
}

ObjectWriter& ObjectWriter::add(std::string_view key, std::uint64_t value) {
  beginMember(key);
  appendDecimal(value);
  return *this;
}

ObjectWriter& ObjectWriter::add(const Name& name, std::string_view value) {
  beginMember(name);
  appendString(value);
  return *this;
}

ObjectWriter& ObjectWriter::add(const Name& name, std::uint64_t value) {
  beginMember(name);
  appendDecimal(value);
  return *this;
}

void ObjectWriter::closeObject() {
  if (empty_) {
    // Nothing was added, so any text still here is an object finished in place earlier; it is
    // dropped before {} is written.
    used_ = 0;
    *room(1) = '{';
  } else if (layout_ == JsonLayout::kIndented) {
    *room(1) = '\n';
  }
  *room(1) = '}';
  empty_ = true;
}

std::string ObjectWriter::finish() {
  closeObject();
  out_.resize(used_);
  // This goes with emptying out_ below: room() subtracts used_ from the size unsigned, so a used_
  // left above the size would wrap to a huge amount of free room.
  used_ = 0;
  return std::exchange(out_, std::string());
}

std::string_view ObjectWriter::finishInPlace() {
  closeObject();
  // out_ keeps its size, so the next object needs no new allocation unless it outgrows it.
  return std::string_view(out_.data(), used_);
}

}  // namespace velto
