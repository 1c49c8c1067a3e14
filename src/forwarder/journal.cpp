#include "forwarder/journal.hpp"

#include <utility>

namespace velto {

ZulJournalDecoder::ZulJournalDecoder() {
  zulJournal& r = record_;
  decoder_.field("mcid", r.Mcid)
      .field("mcsid", r.Mcsid)
      .field("mctype", r.Mctype)
      .field("uuid", r.Uuid)
      .field("model", r.Model)
      .field("fv", r.Fv)
      .field("mfdt", r.Mfdt)
      .field("jtype", r.Jtype)
      .field("tv", r.Tv)
      .field("vh", r.Vh)
      .field("vy", r.Vy)
      .field("Seq", r.Seq)
      .field("date", r.Date)
      .field("utc", r.Utc)
      .field("sid", r.Sid)
      .field("posstatus", r.PosStatus)
      .field("latitude", r.Latitude)
      .field("longitude", r.Longitude)
      .field("speed", r.Speed)
      .field("altitude", r.Altitude)
      .field("geoid", r.Geoid)
      .field("quality", r.Quality)
      .field("sats", r.Sats)
      .field("satsinfo", r.SatsInfo)
      .field("hdop", r.Hdop)
      .field("gsapdop", r.GSAPdop)
      .field("gsahdop", r.GSAHdop)
      .field("gsavdop", r.GSAVdop)
      .field("gsvinfo", r.GSVINFO)
      .field("distance", r.Distance)
      .field("veltodata", r.VeltoData)
      .field("veltocalc", r.VeltoCalc)
      .field("soc", r.SoC)
      .field("voltage", r.Voltage)
      .field("ecurrent", r.Ecurrent)
      .field("temperature", r.Temperature)
      .field("CO2", r.CO2)
      .field("totalDistance", r.TotalDistance)
      .field("veltoCheck", r.VeltoCheck)
      .field("veltoCount", r.VeltoCount)
      .field("reqLatitude", r.ReqLatitude)
      .field("reqLongitude", r.ReqLongitude)
      .field("reqAltitude", r.ReqAltitude)
      .field("reqSpeed", r.ReqSpeed)
      .field("bootid", r.BootID)
      .field("cal_yn", r.CAL_YN)
      .field("checksum", r.Checksum);
}

Status ZulJournalDecoder::decode(std::string_view message) {
  decoder_.clearFields();
  return decoder_.decode(message);
}

Result<zulJournal> decodeZulJournal(std::string_view message) {
  ZulJournalDecoder decoder;
  if (Status status = decoder.decode(message); !status) return status.error();
  return std::move(decoder.record());
}

UploadEncoder::UploadEncoder(JsonLayout layout) : writer_(layout, 2048) {}

std::string_view UploadEncoder::encode(const zulJournal& r) {
  return writer_.add("mcid", r.Mcid)
      .add("mcsid", r.Mcsid)
      .add("mctype", r.Mctype)
      .add("uuid", r.Uuid)
      .add("fv", r.Fv)
      .add("jtype", r.Jtype)
      .add("Seq", r.Seq)
      .add("date", r.Date)
      .add("utc", r.Utc)
      .add("sid", r.Sid)
      .add("posstatus", r.PosStatus)
      .add("latitude", r.Latitude)
      .add("longitude", r.Longitude)
      .add("speed", r.Speed)
      .add("altitude", r.Altitude)
      .add("geoid", r.Geoid)
      .add("distance", r.Distance)
      .add("veltodata", r.VeltoData)
      .add("veltocalc", r.VeltoCalc)
      .add("soc", r.SoC)
      .add("voltage", r.Voltage)
      .add("ecurrent", r.Ecurrent)
      .add("temperature", r.Temperature)
      .add("CO2", r.CO2)
      .add("totalDistance", r.TotalDistance)
      .add("veltoCheck", r.VeltoCheck)
      .add("veltoCount", r.VeltoCount)
      .add("cal_yn", r.CAL_YN)
      .add("checksum", r.Checksum)
      .finishInPlace();
}

}  // namespace velto
