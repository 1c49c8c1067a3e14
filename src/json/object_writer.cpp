#include "json/object_writer.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "json/utf8.hpp"

namespace velto {
namespace {

// ASCII bytes that are copied unchanged into a JSON string.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> plain{};
  for (std::size_t c = 0x20; c < plain.size(); ++c) plain[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<std::size_t>(c)] = false;
  return plain;
}();

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
      return;
    }
  }
}

// Appends text as a quoted JSON string. Plain runs are copied in one append each.
void appendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = byteAt(text, i);
    if (c < 0x80) {
      if (kPlainAscii[c]) {
        ++i;
        continue;
      }
      out.append(text, plain, i - plain);
      appendAsciiEscape(out, c);
      plain = ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      out.append(text, plain, i - plain);
      out += "\\ufffd";
      plain = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source.
    if (length == 3 && c == 0xE2 && byteAt(text, i + 1) == 0x80 &&
        (byteAt(text, i + 2) == 0xA8 || byteAt(text, i + 2) == 0xA9)) {
      out.append(text, plain, i - plain);
      out += byteAt(text, i + 2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      plain = i;
      continue;
    }
    i += length;
  }
  out.append(text, plain, i - plain);
  out += '"';
}

}  // namespace

ObjectWriter::ObjectWriter(JsonLayout layout, std::size_t capacity)
    : layout_(layout), capacity_(capacity) {
  out_.reserve(capacity_);
}

void ObjectWriter::beginMember(std::string_view key) {
  if (empty_) {
    out_.clear();  // the object before, when it was finished in place
    out_.reserve(capacity_);
    out_ += '{';
  } else {
    out_ += ',';
  }
  empty_ = false;
  if (layout_ == JsonLayout::kIndented) out_ += "\n    ";
  appendString(out_, key);
  out_ += layout_ == JsonLayout::kIndented ? ": " : ":";
}

ObjectWriter& ObjectWriter::add(std::string_view key, std::string_view value) {
  beginMember(key);
  appendString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::add(std::string_view key, std::uint64_t value) {
  beginMember(key);
  char digits[20];  // 18446744073709551615
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, end.ptr);
  return *this;
}

void ObjectWriter::closeObject() {
  if (empty_) {
    out_.clear();
    out_ += '{';
  } else if (layout_ == JsonLayout::kIndented) {
    out_ += '\n';
  }
  out_ += '}';
  empty_ = true;
}

std::string ObjectWriter::finish() {
  closeObject();
  return std::exchange(out_, std::string());
}

std::string_view ObjectWriter::finishInPlace() {
  closeObject();
  return out_;
}

}  // namespace velto
