// A journal record from the queue: decoded, turned into the upload form and encoded in both
// layouts. Both bodies must be valid UTF-8 and JSON holding exactly the upload members, and the
// compact body must decode back to the same upload members.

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

// The upload's string members by their key.
constexpr std::array<std::pair<std::string_view, std::string veltoJournal::*>, 28> kStringMembers{{
    {"mcid", &veltoJournal::Mcid},
    {"mcsid", &veltoJournal::Mcsid},
    {"mctype", &veltoJournal::Mctype},
    {"uuid", &veltoJournal::Uuid},
    {"fv", &veltoJournal::Fv},
    {"jtype", &veltoJournal::Jtype},
    {"date", &veltoJournal::Date},
    {"utc", &veltoJournal::Utc},
    {"sid", &veltoJournal::Sid},
    {"posstatus", &veltoJournal::PosStatus},
    {"latitude", &veltoJournal::Latitude},
    {"longitude", &veltoJournal::Longitude},
    {"speed", &veltoJournal::Speed},
    {"altitude", &veltoJournal::Altitude},
    {"geoid", &veltoJournal::Geoid},
    {"distance", &veltoJournal::Distance},
    {"veltodata", &veltoJournal::VeltoData},
    {"veltocalc", &veltoJournal::VeltoCalc},
    {"soc", &veltoJournal::SoC},
    {"voltage", &veltoJournal::Voltage},
    {"ecurrent", &veltoJournal::Ecurrent},
    {"temperature", &veltoJournal::Temperature},
    {"CO2", &veltoJournal::CO2},
    {"totalDistance", &veltoJournal::TotalDistance},
    {"veltoCheck", &veltoJournal::VeltoCheck},
    {"veltoCount", &veltoJournal::VeltoCount},
    {"cal_yn", &veltoJournal::CAL_YN},
    {"checksum", &veltoJournal::Checksum},
}};

bool sameUpload(const veltoJournal& a, const veltoJournal& b) {
  if (a.Seq != b.Seq) return false;
  for (const auto& [key, member] : kStringMembers) {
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

// Checks one encoded body; returns the document it holds.
nlohmann::json checkBody(const std::string& body, const veltoJournal& journal) {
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
  require(document.is_object() && document.size() == kStringMembers.size() + 1,
          "the body is an object of the 29 upload members");
  for (const auto& [key, member] : kStringMembers) {
    const auto found = document.find(std::string(key));
    require(found != document.end() && found->is_string() &&
                found->get_ref<const std::string&>() == journal.*member,
            "each string member holds its field's text");
  }
  const auto seq = document.find("Seq");
  require(seq != document.end() && seq->is_number_unsigned() &&
              seq->get<std::uint64_t>() == journal.Seq,
          "Seq holds the record's number");
  return document;
}

}  // namespace
}  // namespace velto

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  const std::string_view message = asText(data, size);

  // The forwarder reuses one decoder for every element: it must forget the previous record.
  static ZulJournalDecoder reused;
  const Status reusedStatus = reused.decode(message);
  const Result<zulJournal> decoded = decodeZulJournal(message);
  require(reusedStatus.ok() == decoded.ok(), "a reused decoder agrees with a fresh one");
  if (!decoded) {
    require(reusedStatus.error().message == decoded.error().message,
            "a reused decoder gives a fresh one's error");
    require(decoded.error().message.starts_with("json: "), "a decode error says it is JSON's");
    return 0;
  }
  const veltoJournal journal = toVeltoJournal(decoded.value());
  require(sameUpload(toVeltoJournal(reused.record()), journal),
          "a reused decoder gives a fresh one's record");

  const std::string compact = encodeVeltoJournal(journal, JsonLayout::kCompact);
  const std::string indented = encodeVeltoJournal(journal, JsonLayout::kIndented);
  const nlohmann::json compactDocument = checkBody(compact, journal);
  const nlohmann::json indentedDocument = checkBody(indented, journal);
  require(compactDocument == indentedDocument, "both layouts hold the same document");
  require(compact.find('\n') == std::string::npos, "the compact body is one line");
  require(!indented.ends_with('\n'), "the indented body has no line break at its end");

  const Result<zulJournal> again = decodeZulJournal(compact);
  require(again.ok(), "the compact body decodes");
  require(sameUpload(toVeltoJournal(again.value()), journal),
          "the compact body decodes to the same upload members");
  return 0;
}
