// A journal record from the queue: decoded, then written as upload bodies in both layouts.
// Both bodies must be valid UTF-8 and JSON holding exactly the upload members, the compact body
// must decode back to the same upload members, a reused decoder or encoder must act as a fresh
// one, and a record decodes the same through the decoder's one-pass reading of flat objects as
// through the JSON library (forced by an ignored nested member).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "forwarder/journal.hpp"
#include "fuzz_support.hpp"

namespace velto {
namespace {

enum class Members { kUploaded, kAll };

// Whether two records agree in the members named.
bool sameMembers(const zulJournal& a, const zulJournal& b, Members which) {
  for (const JournalMember& m : kJournalMembers) {
    if (which == Members::kUploaded && m.upload != Upload::kCarried) continue;
    if (m.text != nullptr ? a.*m.text != b.*m.text : a.*m.number != b.*m.number) return false;
  }
  return true;
}

bool sameUpload(const zulJournal& a, const zulJournal& b) {
  return sameMembers(a, b, Members::kUploaded);
}

bool sameRecord(const zulJournal& a, const zulJournal& b) {
  return sameMembers(a, b, Members::kAll);
}

// Well-formed UTF-8 by the Unicode definition: shortest forms, no surrogates, up to U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07u;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3Fu);
    }
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10FFFF ||
        (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Checks one upload body; returns the document it holds.
nlohmann::json checkBody(const std::string& body, const zulJournal& record) {
  require(isValidUtf8(body), "the body is valid UTF-8");
  // The writer escapes these so that the body is safe inside HTML and JavaScript.
  require(body.find_first_of("<>&") == std::string::npos, "no raw < > & in the body");
  require(body.find("\xE2\x80\xA8") == std::string::npos &&
              body.find("\xE2\x80\xA9") == std::string::npos,
          "no raw U+2028 or U+2029 in the body");
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    require(false, "the body parses as JSON");
  }
  std::size_t carried = 0;
  for (const JournalMember& m : kJournalMembers) {
    if (m.upload != Upload::kCarried) continue;
    ++carried;
    const auto found = document.find(std::string(m.key));
    require(found != document.end(), "each upload member is in the body");
    if (m.text != nullptr) {
      require(found->is_string() && found->get_ref<const std::string&>() == record.*m.text,
              "each string member holds its field's text");
    } else {
      require(found->is_number_unsigned() && found->get<std::uint64_t>() == record.*m.number,
              "Seq holds the record's number");
    }
  }
  require(document.is_object() && document.size() == carried && carried == 29,
          "the body is an object of the 29 upload members");
  return document;
}

// The same object with one more member, nested and named like no field, which the decoder
// ignores but which its one-pass reading leaves to the JSON library; nothing when the text
// does not end as an object.
std::string withIgnoredNestedMember(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (!text.ends_with('}')) return {};
  std::string_view inside = text.substr(0, text.size() - 1);
  while (!inside.empty() && isSpace(inside.back())) inside.remove_suffix(1);
  std::string out(inside);
  if (!inside.ends_with('{')) out += ',';
  out += R"("~ignored~":[{}]})";
  return out;
}

}  // namespace
}  // namespace velto

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  const std::string_view message = asText(data, size);

  // The forwarder reuses one decoder and one encoder for every element: each must act as a
  // fresh one, whatever came before.
  static ZulJournalDecoder reusedDecoder;
  static UploadEncoder reusedCompact(JsonLayout::kCompact);
  const Status reusedStatus = reusedDecoder.decode(message);
  const Result<zulJournal> decoded = decodeZulJournal(message);
  require(reusedStatus.ok() == decoded.ok(), "a reused decoder agrees with a fresh one");

  const std::string nested = withIgnoredNestedMember(message);
  if (!nested.empty()) {
    const Result<zulJournal> throughLibrary = decodeZulJournal(nested);
    require(throughLibrary.ok() == decoded.ok(), "the one-pass reading and the library agree");
    if (decoded) {
      require(sameRecord(throughLibrary.value(), decoded.value()),
              "the one-pass reading and the library decode the same record");
    }
  }

  if (!decoded) {
    require(reusedStatus.error().message == decoded.error().message,
            "a reused decoder gives a fresh one's error");
    require(decoded.error().message.starts_with("json: "), "a decode error says it is JSON's");
    return 0;
  }
  const zulJournal& record = decoded.value();
  require(sameRecord(reusedDecoder.record(), record),
          "a reused decoder gives a fresh one's record");

  const std::string compact(UploadEncoder(JsonLayout::kCompact).encode(record));
  const std::string indented(UploadEncoder(JsonLayout::kIndented).encode(record));
  require(reusedCompact.encode(record) == compact, "a reused encoder writes a fresh one's body");
  const nlohmann::json compactDocument = checkBody(compact, record);
  const nlohmann::json indentedDocument = checkBody(indented, record);
  require(compactDocument == indentedDocument, "both layouts hold the same document");
  require(compact.find('\n') == std::string::npos, "the compact body is one line");
  require(!indented.ends_with('\n'), "the indented body has no line break at its end");

  const Result<zulJournal> again = decodeZulJournal(compact);
  require(again.ok(), "the compact body decodes");
  require(sameUpload(again.value(), record), "the compact body decodes to the same upload members");
  return 0;
}
