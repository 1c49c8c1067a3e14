#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/field_table.hpp"
#include "util/error.hpp"

namespace velto {

// Decodes one JSON object into the fields of a record, each field named by its key.
//
//   RecordDecoder decoder;
//   decoder.field("mcid", journal.Mcid).field("Seq", journal.Seq);
//   Status status = decoder.decode(message);
//
// Rules:
// - The document is one JSON value: an object, or the literal null, which decodes to nothing.
//   Any other value, malformed text or nesting deeper than kMaxDepth is an error.
// - A member goes to the field whose key equals its name; failing that, to the first field (in
//   the order added) whose key differs from it only in ASCII letter case. Other members are
//   ignored, whatever they hold.
// - Members are applied in document order, so of two members that reach the same field the
//   later one wins. A member that is null leaves its field as it is.
// - A string field takes a JSON string only. An unsigned field takes a JSON number written as a
//   plain integer in [0, 2^64-1] only: a quoted number, a sign, a fraction or an exponent is an
//   error.
// - Invalid UTF-8 does not fail a decode: each byte that does not begin a valid sequence reads
//   as U+FFFD, and so does a \u escape of a lone UTF-16 surrogate.
// - On an error no field is changed. A syntax error is reported before a type error, and of
//   several type errors the first in document order.
class RecordDecoder {
 public:
  // Containers nested deeper than this are refused; the top-level object is level 1.
  static constexpr std::size_t kMaxDepth = 10000;

  // Adds a field that takes a JSON string. out must outlive every decode().
  RecordDecoder& field(std::string key, std::string& out);
  // Adds a field that takes an unsigned 64-bit integer. out must outlive every decode().
  RecordDecoder& field(std::string key, std::uint64_t& out);
  // As above, for a member that may be absent: a decode that no member of this key reaches
  // leaves out as it was, and clearFields() empties it.
  RecordDecoder& field(std::string key, std::optional<std::uint64_t>& out);

  // Sets every field to "" or 0; strings keep their storage.
  void clearFields();

  // Parses text and stores its members into the fields; never throws. The decoder keeps the
  // values' storage from one decode to the next, so decoding records of similar sizes again
  // and again allocates nothing.
  [[nodiscard]] Status decode(std::string_view text);
  // As decode(), but on success a field that no member reached is set to "" or 0 as well: the
  // fields then hold this text's record alone. On an error no field is changed.
  [[nodiscard]] Status decodeWhole(std::string_view text);

 private:
  class Sink;
  using Out = std::variant<std::string*, std::uint64_t*, std::optional<std::uint64_t>*>;
  // Whether a field takes a number (rather than a string).
  static bool takesNumber(Out out) { return !std::holds_alternative<std::string*>(out); }
  RecordDecoder& add(std::string key, Out out);
  // What a commit does to the fields that no member reached.
  enum class Unreached : std::uint8_t { kKept, kCleared };
  // decodeFlatThenLibrary, with what the library throws turned into the error.
  [[nodiscard]] Status decodeCatching(std::string_view text, Unreached unreached);
  // Our own reader of a flat object first (stageFlat); any other text, and every error, goes to
  // the library's parser, whose reading and wording hold.
  [[nodiscard]] Status decodeFlatThenLibrary(std::string_view text, Unreached unreached);
  // Stages the members of a flat object in one pass (readFlatObject); false, with the staging
  // then undefined, for anything else, which the library parses (and words the errors of).
  [[nodiscard]] bool stageFlat(std::string_view text);
  void stageNothing();
  void commitStaged(Unreached unreached);
  // Sets one field to "" or 0.
  static void clearField(Out out);

  FieldTable table_;
  std::vector<Out> outs_;  // by field
  // The values of one decode, by field, until it has succeeded: the strings as views into the
  // text decoded (or into the parser's copies), copied into the fields' own storage at the end.
  enum class Staged : std::uint8_t { kNone, kText, kNumber };
  std::vector<Staged> staged_;
  std::vector<std::string_view> stagedText_;
  std::vector<std::uint64_t> stagedNumber_;
};

}  // namespace velto
