#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/object_writer.hpp"
#include "json/record_decoder.hpp"
#include "util/error.hpp"

namespace velto {

// A journal record as it arrives on the queue: the device's full journal form.
struct zulJournal {
  std::string Mcid;
  std::string Mcsid;
  std::string Mctype;
  std::string Uuid;
  std::string Model;
  std::string Fv;
  std::string Mfdt;
  std::string Jtype;
  std::string Tv;
  std::string Vh;
  std::string Vy;
  std::uint64_t Seq = 0;
  std::string Date;
  std::string Utc;
  std::string Sid;
  std::string PosStatus;
  std::string Latitude;
  std::string Longitude;
  std::string Speed;
  std::string Altitude;
  std::string Geoid;
  std::string Quality;
  std::string Sats;
  std::string SatsInfo;
  std::string Hdop;
  std::string GSAPdop;
  std::string GSAHdop;
  std::string GSAVdop;
  std::string GSVINFO;
  std::string Distance;
  std::string VeltoData;
  std::string VeltoCalc;
  std::string SoC;
  std::string Voltage;
  std::string Ecurrent;
  std::string Temperature;
  std::string CO2;
  std::string TotalDistance;
  std::string VeltoCheck;
  std::string VeltoCount;
  std::string ReqLatitude;
  std::string ReqLongitude;
  std::string ReqAltitude;
  std::string ReqSpeed;
  std::string BootID;
  std::string CAL_YN;
  std::string Checksum;
};

// Whether the upload form carries a member of the journal record.
enum class Upload { kCarried, kDeviceOnly };

// One member of the journal record: its key (on the queue and in the upload body), its field,
// and whether the upload form carries it. Exactly one of text and number is set.
struct JournalMember {
  std::string_view key;
  std::string zulJournal::*text = nullptr;
  std::uint64_t zulJournal::*number = nullptr;
  Upload upload = Upload::kCarried;
};

namespace journal_members {

constexpr JournalMember carried(std::string_view key, std::string zulJournal::*text) {
  return {key, text, nullptr, Upload::kCarried};
}
constexpr JournalMember carried(std::string_view key, std::uint64_t zulJournal::*number) {
  return {key, nullptr, number, Upload::kCarried};
}
constexpr JournalMember deviceOnly(std::string_view key, std::string zulJournal::*text) {
  return {key, text, nullptr, Upload::kDeviceOnly};
}

}  // namespace journal_members

// Every member of the journal record, in the record's order; the upload form carries the
// members so marked, in this same order. The decoder, the upload writer and the fuzz target
// are driven by this table.
inline constexpr std::array<JournalMember, 47> kJournalMembers = [] {
  using namespace journal_members;
  using J = zulJournal;
  return std::array<JournalMember, 47>{{
      carried("mcid", &J::Mcid),
      carried("mcsid", &J::Mcsid),
      carried("mctype", &J::Mctype),
      carried("uuid", &J::Uuid),
      deviceOnly("model", &J::Model),
      carried("fv", &J::Fv),
      deviceOnly("mfdt", &J::Mfdt),
      carried("jtype", &J::Jtype),
      deviceOnly("tv", &J::Tv),
      deviceOnly("vh", &J::Vh),
      deviceOnly("vy", &J::Vy),
      carried("Seq", &J::Seq),
      carried("date", &J::Date),
      carried("utc", &J::Utc),
      carried("sid", &J::Sid),
      carried("posstatus", &J::PosStatus),
      carried("latitude", &J::Latitude),
      carried("longitude", &J::Longitude),
      carried("speed", &J::Speed),
      carried("altitude", &J::Altitude),
      carried("geoid", &J::Geoid),
      deviceOnly("quality", &J::Quality),
      deviceOnly("sats", &J::Sats),
      deviceOnly("satsinfo", &J::SatsInfo),
      deviceOnly("hdop", &J::Hdop),
      deviceOnly("gsapdop", &J::GSAPdop),
      deviceOnly("gsahdop", &J::GSAHdop),
      deviceOnly("gsavdop", &J::GSAVdop),
      deviceOnly("gsvinfo", &J::GSVINFO),
      carried("distance", &J::Distance),
      carried("veltodata", &J::VeltoData),
      carried("veltocalc", &J::VeltoCalc),
      carried("soc", &J::SoC),
      carried("voltage", &J::Voltage),
      carried("ecurrent", &J::Ecurrent),
      carried("temperature", &J::Temperature),
      carried("CO2", &J::CO2),
      carried("totalDistance", &J::TotalDistance),
      carried("veltoCheck", &J::VeltoCheck),
      carried("veltoCount", &J::VeltoCount),
      deviceOnly("reqLatitude", &J::ReqLatitude),
      deviceOnly("reqLongitude", &J::ReqLongitude),
      deviceOnly("reqAltitude", &J::ReqAltitude),
      deviceOnly("reqSpeed", &J::ReqSpeed),
      deviceOnly("bootid", &J::BootID),
      carried("cal_yn", &J::CAL_YN),
      carried("checksum", &J::Checksum),
  }};
}();

// Decodes queue elements into a record it keeps, so that its field table is built once.
// Holds pointers into itself: neither copied nor moved.
class ZulJournalDecoder {
 public:
  ZulJournalDecoder();
  ZulJournalDecoder(const ZulJournalDecoder&) = delete;
  ZulJournalDecoder& operator=(const ZulJournalDecoder&) = delete;

  // Decodes one queue element (a JSON object, or null for an empty record) into record(), which
  // starts empty each time and stays empty on an error.
  [[nodiscard]] Status decode(std::string_view message);

  // The record of the last decode; changed by the next one.
  [[nodiscard]] zulJournal& record() { return record_; }

 private:
  zulJournal record_;
  RecordDecoder decoder_;
};

// Decodes one queue element (a JSON object, or null for an empty record).
Result<zulJournal> decodeZulJournal(std::string_view message);

// Writes upload bodies: the 29 members of the upload form in their fixed order, taken from the
// full record. Keeps its storage from one body to the next.
class UploadEncoder {
 public:
  explicit UploadEncoder(JsonLayout layout);

  // The upload body of record; valid until the next encode.
  [[nodiscard]] std::string_view encode(const zulJournal& record);

 private:
  // A member of the upload form, its name escaped once.
  struct Carried {
    ObjectWriter::Name name;
    const JournalMember* member;
  };

  ObjectWriter writer_;
  std::vector<Carried> carried_;
};

}  // namespace velto
