#include "json/record_decoder.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/flat_object.hpp"
#include "json/library_error.hpp"
#include "json/utf8.hpp"

namespace velto {
namespace {

using Json = nlohmann::json;
constexpr std::size_t kNoField = FieldTable::kNone;

}  // namespace

// Receives the parser's events and keeps the values bound for the fields. Only the members of
// a top-level object count; everything nested below them is parsed and dropped.
class RecordDecoder::Sink {
 public:
  explicit Sink(RecordDecoder& decoder) : decoder_(decoder), text_(decoder.outs_.size()) {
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
      if (takesNumber(decoder_.outs_[target_])) {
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
      if (std::holds_alternative<std::string*>(decoder_.outs_[target_])) {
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
    target_ = decoder_.table_.find(name);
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
  [[nodiscard]] Status outcome() const { return !syntaxError_.ok() ? syntaxError_ : typeError_; }

  // Writes the staged values into the fields.
  void commit(Unreached unreached) { decoder_.commitStaged(unreached); }

 private:
  [[nodiscard]] bool isMemberValue() const { return depth_ == 1 && topIsObject_; }

  // Notes a type error when a value of this type reaches the top level or a field; the callers
  // have already stored the values a field takes.
  bool value(const char* type, const std::string& literal) {
    if (!typeError_.ok()) return true;
    if (depth_ == 0) {
      std::string message = "json: the top-level value must be an object or null, got ";
      message += type;
      if (!literal.empty()) message += " " + literal;
      typeError_ = Error{std::move(message)};
    } else if (isMemberValue() && target_ != kNoField) {
      const std::string& key = decoder_.table_.key(target_);
      std::string message = "json: field \"" + key + "\"";
      if (member_ != key) message += " (member \"" + member_ + "\")";
      message += !takesNumber(decoder_.outs_[target_]) ? " takes a string, got "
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
  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  std::vector<std::string> text_;  // the staged strings, by field
  std::size_t target_ = kNoField;  // the field of the member whose value comes next
  std::string member_;             // that member's name as written
  Status syntaxError_;             // the first of each kind
  Status typeError_;
};

RecordDecoder& RecordDecoder::field(std::string key, std::string& out) {
  return add(std::move(key), &out);
}

RecordDecoder& RecordDecoder::field(std::string key, std::uint64_t& out) {
  return add(std::move(key), &out);
}

RecordDecoder& RecordDecoder::field(std::string key, std::optional<std::uint64_t>& out) {
  return add(std::move(key), &out);
}

RecordDecoder& RecordDecoder::add(std::string key, Out out) {
  table_.add(std::move(key));
  outs_.push_back(out);
  return *this;
}

void RecordDecoder::clearField(Out out) {
  if (auto* const* text = std::get_if<std::string*>(&out)) {
    (*text)->clear();
  } else if (auto* const* number = std::get_if<std::uint64_t*>(&out)) {
    **number = 0;
  } else {
    std::get<std::optional<std::uint64_t>*>(out)->reset();
  }
}

void RecordDecoder::clearFields() {
  for (const Out out : outs_) clearField(out);
}

void RecordDecoder::stageNothing() {
  staged_.assign(outs_.size(), Staged::kNone);
  stagedText_.resize(outs_.size());
  stagedNumber_.resize(outs_.size());
}

void RecordDecoder::commitStaged(Unreached unreached) {
  for (std::size_t i = 0; i < outs_.size(); ++i) {
    if (staged_[i] == Staged::kText) {
      // Cheaper than assign(), which allows for the text overlapping the string.
      std::string& out = *std::get<std::string*>(outs_[i]);
      out.clear();
      out.append(stagedText_[i]);
    } else if (staged_[i] == Staged::kNumber) {
      if (auto* const* number = std::get_if<std::uint64_t*>(&outs_[i])) {
        **number = stagedNumber_[i];
      } else {
        *std::get<std::optional<std::uint64_t>*>(outs_[i]) = stagedNumber_[i];
      }
    } else if (unreached == Unreached::kCleared) {
      clearField(outs_[i]);
    }
  }
}

bool RecordDecoder::stageFlat(std::string_view text) {
  stageNothing();
  // A type error is left to the library path, which words it.
  return readFlatObject(
      text, table_,
      [this](std::size_t field, std::string_view value) __attribute__((always_inline)) {
        if (!std::holds_alternative<std::string*>(outs_[field])) return false;
        staged_[field] = Staged::kText;
        stagedText_[field] = value;
        return true;
      },
      [this](std::size_t field, std::uint64_t value) __attribute__((always_inline)) {
        if (!takesNumber(outs_[field])) return false;
        staged_[field] = Staged::kNumber;
        stagedNumber_[field] = value;
        return true;
      });
}

Status RecordDecoder::decode(std::string_view text) {
  return decodeCatching(text, Unreached::kKept);
}

Status RecordDecoder::decodeWhole(std::string_view text) {
  return decodeCatching(text, Unreached::kCleared);
}

Status RecordDecoder::decodeCatching(std::string_view text, Unreached unreached) {
  try {
    return decodeFlatThenLibrary(text, unreached);
  } catch (const std::exception& e) {
    return libraryError(e.what());
  }
}

Status RecordDecoder::decodeFlatThenLibrary(std::string_view text, Unreached unreached) {
  if (stageFlat(text)) {
    commitStaged(unreached);
    return {};
  }
  // The parser would skip a byte-order mark; JSON text does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error{"json: parse error at line 1, column 1: byte-order mark before the value"};
  }
  std::string repaired;
  if (mayNeedJsonRepair(text)) {
    repaired = repairForJsonParser(text);
    text = repaired;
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
