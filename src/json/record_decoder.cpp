#include "json/record_decoder.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/plain_ascii.hpp"
#include "json/utf8.hpp"
#include "util/text.hpp"

namespace velto {
namespace {

using Json = nlohmann::json;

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

// Whether sanitize() could change text: it has a byte that begins no well-formed sequence, or
// a \u escape from \uD000 to \uDFFF, the block that holds the surrogates. Reading is cheaper
// than copying, and most records have neither.
bool mayNeedSanitizing(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = byteAt(text, i);
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(text, i);
      if (length == 0) return true;
      i += length - 1;
    } else if (c == '\\' && i + 2 < text.size() && text[i + 1] == 'u' &&
               (text[i + 2] == 'd' || text[i + 2] == 'D')) {
      return true;
    }
  }
  return false;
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

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index of the quote that ends a string whose text starts at text[i], when that text is
// plain: no escape, no control character, well-formed UTF-8 only. npos otherwise.
[[gnu::always_inline]] inline std::size_t plainStringEnd(std::string_view text, std::size_t i) {
  for (;;) {
    i = endOfPlainAscii<'"', '\\'>(text, i);
    if (i >= text.size()) return std::string_view::npos;
    const unsigned char c = byteAt(text, i);
    if (c == '"') return i;
    if (c < 0x80) return std::string_view::npos;  // an escape or a control character
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) return std::string_view::npos;
    i += length;
  }
}

// FNV-1a of the name folded to lower case, so that names differing only in case collide.
std::size_t foldedHash(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(foldAsciiCase(c));
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

// Receives the parser's events and keeps the values bound for the fields. Only the members of
// a top-level object count; everything nested below them is parsed and dropped.
class RecordDecoder::Sink {
 public:
  explicit Sink(RecordDecoder& decoder)
      : decoder_(decoder), fields_(decoder.fields_), text_(decoder.fields_.size()) {
    decoder_.stageNothing();
  }

  bool null() { return true; }  // null counts as absent, at the top level as well
  bool boolean(bool) { return value("bool", {}); }
  bool number_integer(Json::number_integer_t number) {
    // Only "-0" comes here as zero; positive integers arrive as unsigned.
    return value("number", number == 0 ? std::string("-0") : std::to_string(number));
  }
  bool number_unsigned(Json::number_unsigned_t number) {
    if (isMemberValue() && target_ != kNoField) {
      if (std::holds_alternative<std::uint64_t*>(fields_[target_].out)) {
        decoder_.staged_[target_] = Staged::kNumber;
        decoder_.stagedNumber_[target_] = number;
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
        // The parser reuses its buffer for the next string, so the staged text is a copy.
        text_[target_].assign(text);
        decoder_.staged_[target_] = Staged::kText;
        decoder_.stagedText_[target_] = text_[target_];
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
    target_ = decoder_.find(name);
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
  [[nodiscard]] Status outcome() const {
    if (syntaxError_) return *syntaxError_;
    if (typeError_) return *typeError_;
    return {};
  }

  // Writes the staged values into the fields.
  void commit(Unreached unreached) { decoder_.commitStaged(unreached); }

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

  RecordDecoder& decoder_;
  const std::vector<Field>& fields_;
  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  std::vector<std::string> text_;  // the staged strings, by field
  std::size_t target_ = kNoField;  // the field of the member whose value comes next
  std::string member_;             // that member's name as written
  std::optional<Error> syntaxError_;
  std::optional<Error> typeError_;
};

RecordDecoder& RecordDecoder::field(std::string key, std::string& out) {
  return add(std::move(key), &out);
}

RecordDecoder& RecordDecoder::field(std::string key, std::uint64_t& out) {
  return add(std::move(key), &out);
}

RecordDecoder& RecordDecoder::add(std::string key, Out out) {
  // Such a key appears in a record as it stands, and find() gives this field for it.
  const bool plainNamed = plainStringEnd(key + '"', 0) == key.size() &&
                          std::none_of(fields_.begin(), fields_.end(),
                                       [&](const Field& field) { return field.key == key; });
  fields_.push_back(Field{std::move(key), out, kNoField, plainNamed});
  if (fields_.size() * 2 <= slots_.size()) {
    index(fields_.size() - 1);
    return *this;
  }
  // Grown, the table is filled again in the order the fields were added, which keeps each run
  // of same-folded keys in that order.
  slots_.assign(std::bit_ceil(fields_.size() * 4), 0);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    fields_[i].nextSameFold = kNoField;
    index(i);
  }
  return *this;
}

void RecordDecoder::index(std::size_t field) {
  const std::string& key = fields_[field].key;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = foldedHash(key) & mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == 0) {
      slots_[slot] = static_cast<std::uint32_t>(field + 1);
      return;
    }
    std::size_t last = slots_[slot] - 1;
    if (!equalsIgnoringAsciiCase(fields_[last].key, key)) continue;
    while (fields_[last].nextSameFold != kNoField) last = fields_[last].nextSameFold;
    fields_[last].nextSameFold = field;
    return;
  }
}

std::size_t RecordDecoder::find(std::string_view name) const {
  if (slots_.empty()) return kNoField;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = foldedHash(name) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const std::size_t first = slots_[slot] - 1;
    if (fields_[first].key == name) return first;
    if (!equalsIgnoringAsciiCase(fields_[first].key, name)) continue;
    for (std::size_t i = fields_[first].nextSameFold; i != kNoField; i = fields_[i].nextSameFold) {
      if (fields_[i].key == name) return i;
    }
    return first;
  }
  return kNoField;
}

void RecordDecoder::clearField(const Field& field) {
  if (auto* const* text = std::get_if<std::string*>(&field.out)) {
    (*text)->clear();
  } else {
    *std::get<std::uint64_t*>(field.out) = 0;
  }
}

void RecordDecoder::clearFields() {
  for (const Field& field : fields_) clearField(field);
}

void RecordDecoder::stageNothing() {
  staged_.assign(fields_.size(), Staged::kNone);
  stagedText_.resize(fields_.size());
  stagedNumber_.resize(fields_.size());
}

void RecordDecoder::commitStaged(Unreached unreached) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (staged_[i] == Staged::kText) {
      // Cheaper than assign(), which allows for the text overlapping the string.
      std::string& out = *std::get<std::string*>(fields_[i].out);
      out.clear();
      out.append(stagedText_[i]);
    } else if (staged_[i] == Staged::kNumber) {
      *std::get<std::uint64_t*>(fields_[i].out) = stagedNumber_[i];
    } else if (unreached == Unreached::kCleared) {
      clearField(fields_[i]);
    }
  }
}

bool RecordDecoder::stageFlat(std::string_view text) {
  stageNothing();
  std::size_t i = 0;
  // Records come with their members in the order of the fields, so the field after the last
  // one found is tried before the table.
  std::size_t expected = 0;
  const auto skipSpace = [&]() __attribute__((always_inline)) {
    while (i < text.size() && isJsonSpace(text[i])) ++i;
  };
  const auto take = [&](char c) __attribute__((always_inline)) {
    if (i >= text.size() || text[i] != c) {
      skipSpace();
      if (i >= text.size() || text[i] != c) return false;
    }
    ++i;
    return true;
  };
  if (!take('{')) return false;
  if (take('}')) {
    skipSpace();
    return i == text.size();
  }
  for (;;) {
    if (!take('"')) return false;
    std::size_t field = kNoField;
    std::size_t keyEnd = std::string_view::npos;
    if (expected < fields_.size() && fields_[expected].plainNamed) {
      // The expected key written as it stands, followed by the closing quote.
      const std::string& key = fields_[expected].key;
      if (text.size() - i > key.size() && text[i + key.size()] == '"' &&
          text.compare(i, key.size(), key) == 0) {
        field = expected;
        keyEnd = i + key.size();
      }
    }
    if (keyEnd == std::string_view::npos) {
      keyEnd = plainStringEnd(text, i);
      if (keyEnd == std::string_view::npos) return false;
      field = find(text.substr(i, keyEnd - i));
    }
    expected = field == kNoField ? fields_.size() : field + 1;
    i = keyEnd + 1;
    if (!take(':')) return false;
    skipSpace();
    if (i >= text.size()) return false;
    const char first = text[i];
    if (first == '"') {
      const std::size_t end = plainStringEnd(text, i + 1);
      if (end == std::string_view::npos) return false;
      if (field != kNoField) {
        // A type error is left to the library path, which words it.
        if (!std::holds_alternative<std::string*>(fields_[field].out)) return false;
        staged_[field] = Staged::kText;
        stagedText_[field] = text.substr(i + 1, end - i - 1);
      }
      i = end + 1;
    } else if (first >= '0' && first <= '9') {
      std::uint64_t number = 0;
      const char* const digits = text.data() + i;
      const auto [end, error] = std::from_chars(digits, text.data() + text.size(), number);
      if (error != std::errc()) return false;  // beyond 64 bits
      const auto length = static_cast<std::size_t>(end - digits);
      if (first == '0' && length > 1) return false;  // a leading zero is malformed
      i += length;
      if (i < text.size() && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) return false;
      if (field != kNoField) {
        if (!std::holds_alternative<std::uint64_t*>(fields_[field].out)) return false;
        staged_[field] = Staged::kNumber;
        stagedNumber_[field] = number;
      }
    } else if (text.substr(i, 4) == "null") {
      i += 4;
    } else {
      return false;
    }
    if (take(',')) continue;
    if (!take('}')) return false;
    skipSpace();
    return i == text.size();
  }
}

Status RecordDecoder::decode(std::string_view text) {
  return decodeCatching(text, Unreached::kKept);
}

Status RecordDecoder::decodeWhole(std::string_view text) {
  return decodeCatching(text, Unreached::kCleared);
}

Status RecordDecoder::decodeCatching(std::string_view text, Unreached unreached) {
  try {
    return decodeWithLibrary(text, unreached);
  } catch (const std::exception& e) {
    return libraryError(e.what());
  }
}

Status RecordDecoder::decodeWithLibrary(std::string_view text, Unreached unreached) {
  if (stageFlat(text)) {
    commitStaged(unreached);
    return {};
  }
  // The parser would skip a byte-order mark; JSON text does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error{"json: parse error at line 1, column 1: byte-order mark before the value"};
  }
  std::string sanitized;
  if (mayNeedSanitizing(text)) {
    sanitized = sanitize(text);
    text = sanitized;
  }
  Sink sink(*this);
  const bool parsed = Json::sax_parse(text.data(), text.data() + text.size(), &sink);
  // The parser takes a NUL byte for the end of the input, so one after a complete value
  // passes; anywhere else it has already failed the parse.
  const std::size_t nul = text.find('\0');
  if (parsed && nul != std::string_view::npos) {
    return Error{"json: parse error at byte " + std::to_string(nul + 1) +
                 ": NUL byte after the top-level value"};
  }
  VELTO_TRY(sink.outcome());
  sink.commit(unreached);
  return {};
}

}  // namespace velto
