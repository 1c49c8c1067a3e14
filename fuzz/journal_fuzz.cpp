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

using StringMember = std::string zulJournal::*;

// The upload's string members by their key; with Seq they are the 29 upload members.
constexpr std::array<std::pair<std::string_view, StringMember>, 28> kUploadMembers{{
    {"mcid", &zulJournal::Mcid},
    {"mcsid", &zulJournal::Mcsid},
    {"mctype", &zulJournal::Mctype},
    {"uuid", &zulJournal::Uuid},
    {"fv", &zulJournal::Fv},
    {"jtype", &zulJournal::Jtype},
    {"date", &zulJournal::Date},
    {"utc", &zulJournal::Utc},
    {"sid", &zulJournal::Sid},
    {"posstatus", &zulJournal::PosStatus},
    {"latitude", &zulJournal::Latitude},
    {"longitude", &zulJournal::Longitude},
    {"speed", &zulJournal::Speed},
    {"altitude", &zulJournal::Altitude},
    {"geoid", &zulJournal::Geoid},
    {"distance", &zulJournal::Distance},
    {"veltodata", &zulJournal::VeltoData},
    {"veltocalc", &zulJournal::VeltoCalc},
    {"soc", &zulJournal::SoC},
    {"voltage", &zulJournal::Voltage},
    {"ecurrent", &zulJournal::Ecurrent},
    {"temperature", &zulJournal::Temperature},
    {"CO2", &zulJournal::CO2},
    {"totalDistance", &zulJournal::TotalDistance},
    {"veltoCheck", &zulJournal::VeltoCheck},
    {"veltoCount", &zulJournal::VeltoCount},
    {"cal_yn", &zulJournal::CAL_YN},
    {"checksum", &zulJournal::Checksum},
}};

// The string members that stay on the device.
constexpr std::array<StringMember, 18> kDeviceOnlyMembers{
    &zulJournal::Model,       &zulJournal::Mfdt,        &zulJournal::Tv,
    &zulJournal::Vh,          &zulJournal::Vy,          &zulJournal::Quality,
    &zulJournal::Sats,        &zulJournal::SatsInfo,    &zulJournal::Hdop,
    &zulJournal::GSAPdop,     &zulJournal::GSAHdop,     &zulJournal::GSAVdop,
    &zulJournal::GSVINFO,     &zulJournal::ReqLatitude, &zulJournal::ReqLongitude,
    &zulJournal::ReqAltitude, &zulJournal::ReqSpeed,    &zulJournal::BootID,
};

bool sameUpload(const zulJournal& a, const zulJournal& b) {
  if (a.Seq != b.Seq) return false;
  for (const auto& [key, member] : kUploadMembers) {
    if (a.*member != b.*member) return false;
  }
  return true;
}

bool sameRecord(const zulJournal& a, const zulJournal& b) {
  if (!sameUpload(a, b)) return false;
  for (const StringMember member : kDeviceOnlyMembers) {
    if (a.*member != b.*member) return false;
  }
  return true;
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
  require(document.is_object() && document.size() == kUploadMembers.size() + 1,
          "the body is an object of the 29 upload members");
  for (const auto& [key, member] : kUploadMembers) {
    const auto found = document.find(std::string(key));
    require(found != document.end() && found->is_string() &&
                found->get_ref<const std::string&>() == record.*member,
            "each string member holds its field's text");
  }
  const auto seq = document.find("Seq");
  require(
      seq != document.end() && seq->is_number_unsigned() && seq->get<std::uint64_t>() == record.Seq,
      "Seq holds the record's number");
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
