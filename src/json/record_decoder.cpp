#include "json/record_decoder.hpp"

#include "json/utf8.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace velto {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);
// Parse errors quote the token they stopped at, which can be a whole megabyte-long string.
constexpr std::size_t kMaxLibraryText = 240;
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";

// The code unit of the four hex digits at text[i], or -1.
long hexUnit(std::string_view text, std::size_t i) {
  if (i + 4 > text.size()) return -1;
  long unit = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    long digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The parser refuses invalid UTF-8 and unpaired surrogate escapes, where we want U+FFFD.
// Replaces each byte that does not begin a well-formed sequence with U+FFFD, and inside strings
// each \u escape of an unpaired surrogate with \ufffd. Neither change touches the structure of
// the text, so what was malformed stays malformed.
std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  std::size_t i = 0;
  std::size_t plain = 0;  // start of the bytes not yet copied
  const auto flush = [&] { out.append(text, plain, i - plain); };
  while (i < text.size()) {
    const unsigned char c = byteAt(text, i);
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(text, i);
      if (length != 0) {
        i += length;
        continue;
      }
      flush();
      out += kReplacementChar;
      plain = ++i;
      continue;
    }
    if (c == '"') {
      inString = !inString;
      ++i;
      continue;
    }
    if (!inString || c != '\\') {
      ++i;
      continue;
    }
    // An escape. Step over its second byte so that \" does not end the string.
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i += (i + 1 < text.size() && byteAt(text, i + 1) < 0x80) ? 2u : 1u;
      continue;
    }
    const long unit = hexUnit(text, i + 2);
    if (isHighSurrogate(unit) && i + 12 <= text.size() && text[i + 6] == '\\' &&
        text[i + 7] == 'u' && isLowSurrogate(hexUnit(text, i + 8))) {
      i += 12;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      flush();
      out += kReplacementEscape;
      i += 6;
      plain = i;
    } else {
      i += 2;  // the hex digits are plain ASCII
    }
  }
  flush();
  return out;
}

// The library's message without its "[json.exception.parse_error.101] " tag, cut to a
// readable length.
Error libraryError(const char* what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    const std::size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  std::string message = "json: ";
  if (text.size() <= kMaxLibraryText) {
    message += text;
  } else {
    std::size_t cut = kMaxLibraryText;
    while (cut > 0 && (byteAt(text, cut) & 0xC0) == 0x80) --cut;
    message += text.substr(0, cut);
    message += "...";
  }
  // The library quotes what it read last, which can end inside a replaced character.
  return Error{replaceInvalidUtf8(message)};
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Receives the parser's events and keeps the values bound for the fields. Only the members of
// a top-level object count; everything nested below them is parsed and dropped.
template <class Field>
class FieldSink {
 public:
  using Staged = std::variant<std::monostate, std::string, std::uint64_t>;

  explicit FieldSink(const std::vector<Field>& fields) : fields_(fields), staged_(fields.size()) {}

  bool null() { return true; }  // null counts as absent, at the top level as well
  bool boolean(bool) { return value("bool", {}); }
  bool number_integer(Json::number_integer_t number) {
    // Only "-0" comes here as zero; positive integers arrive as unsigned.
    return value("number", number == 0 ? std::string("-0") : std::to_string(number));
  }
  bool number_unsigned(Json::number_unsigned_t number) {
    if (isMemberValue() && target_ != kNoField) {
      if (std::holds_alternative<std::uint64_t*>(fields_[target_].out)) {
        staged_[target_] = std::uint64_t{number};
        return true;
      }
    }
    return value("number", std::to_string(number));
  }
  bool number_float(Json::number_float_t, const std::string& literal) {
    return value("number", literal);
  }
  bool string(std::string& text) {
    if (isMemberValue() && target_ != kNoField) {
      if (std::holds_alternative<std::string*>(fields_[target_].out)) {
        staged_[target_] = std::move(text);
        return true;
      }
    }
    return value("string", {});
  }
  bool binary(Json::binary_t&) { return value("binary", {}); }  // not produced by JSON text

  bool start_object(std::size_t) {
    if (depth_ == 0) topIsObject_ = true;
    if (depth_ > 0) value("object", {});
    return enter();
  }
  bool key(std::string& name) {
    if (depth_ != 1 || !topIsObject_) return true;
    target_ = findField(name);
    if (target_ != kNoField) member_ = name;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    value("array", {});
    return enter();
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntaxError_ = libraryError(e.what());
    return false;
  }

  // The error that ended or spoiled the decode, syntax errors first.
  [[nodiscard]] std::optional<Error> error() const {
    if (syntaxError_) return syntaxError_;
    return typeError_;
  }

  // Writes the staged values into the fields.
  void commit() {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (auto* text = std::get_if<std::string>(&staged_[i])) {
        *std::get<std::string*>(fields_[i].out) = std::move(*text);
      } else if (const auto* number = std::get_if<std::uint64_t>(&staged_[i])) {
        *std::get<std::uint64_t*>(fields_[i].out) = *number;
      }
    }
  }

 private:
  [[nodiscard]] bool isMemberValue() const { return depth_ == 1 && topIsObject_; }

  // Notes a type error when a value of this type reaches the top level or a field; the callers
  // have already stored the values a field takes.
  bool value(const char* type, const std::string& literal) {
    if (typeError_) return true;
    if (depth_ == 0) {
      std::string message = "json: the top-level value must be an object or null, got ";
      message += type;
      if (!literal.empty()) message += " " + literal;
      typeError_ = Error{std::move(message)};
    } else if (isMemberValue() && target_ != kNoField) {
      const Field& field = fields_[target_];
      std::string message = "json: field \"" + field.key + "\"";
      if (member_ != field.key) message += " (member \"" + member_ + "\")";
      message += std::holds_alternative<std::string*>(field.out)
                     ? " takes a string, got "
                     : " takes an unsigned 64-bit integer, got ";
      message += type;
      if (!literal.empty()) message += " " + literal;
      typeError_ = Error{std::move(message)};
    }
    return true;
  }

  bool enter() {
    if (++depth_ <= RecordDecoder::kMaxDepth) return true;
    syntaxError_ =
        Error{"json: nesting deeper than " + std::to_string(RecordDecoder::kMaxDepth) + " levels"};
    return false;
  }

  [[nodiscard]] std::size_t findField(std::string_view name) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == name) return i;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (equalsIgnoringAsciiCase(fields_[i].key, name)) return i;
    }
    return kNoField;
  }

  const std::vector<Field>& fields_;
  std::vector<Staged> staged_;
  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  std::size_t target_ = kNoField;  // the field of the member whose value comes next
  std::string member_;             // that member's name as written
  std::optional<Error> syntaxError_;
  std::optional<Error> typeError_;
};

}  // namespace

RecordDecoder& RecordDecoder::field(std::string key, std::string& out) {
  fields_.push_back(Field{std::move(key), &out});
  return *this;
}

RecordDecoder& RecordDecoder::field(std::string key, std::uint64_t& out) {
  fields_.push_back(Field{std::move(key), &out});
  return *this;
}

Status RecordDecoder::decode(std::string_view text) const {
  try {
    // The parser would skip a byte-order mark; JSON text does not allow one.
    if (text.starts_with("\xEF\xBB\xBF")) {
      return Error{"json: parse error at line 1, column 1: byte-order mark before the value"};
    }
    const std::string clean = sanitize(text);
    FieldSink<Field> sink(fields_);
    const bool parsed = Json::sax_parse(clean.data(), clean.data() + clean.size(), &sink);
    // The parser takes a NUL byte for the end of the input, so one after a complete value
    // passes; anywhere else it has already failed the parse.
    const std::size_t nul = clean.find('\0');
    if (parsed && nul != std::string::npos) {
      return Error{"json: parse error at byte " + std::to_string(nul + 1) +
                   ": NUL byte after the top-level value"};
    }
    if (std::optional<Error> error = sink.error()) return std::move(*error);
    sink.commit();
    return {};
  } catch (const std::exception& e) {
    return libraryError(e.what());
  }
}

}  // namespace velto
