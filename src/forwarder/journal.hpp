#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
  ObjectWriter writer_;
};

}  // namespace velto
