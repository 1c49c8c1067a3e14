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

veltoJournal toVeltoJournal(const zulJournal& r) {
  return veltoJournal{r.Mcid,       r.Mcsid,      r.Mctype,      r.Uuid,      r.Fv,
                      r.Jtype,      r.Seq,        r.Date,        r.Utc,       r.Sid,
                      r.PosStatus,  r.Latitude,   r.Longitude,   r.Speed,     r.Altitude,
                      r.Geoid,      r.Distance,   r.VeltoData,   r.VeltoCalc, r.SoC,
                      r.Voltage,    r.Ecurrent,   r.Temperature, r.CO2,       r.TotalDistance,
                      r.VeltoCheck, r.VeltoCount, r.CAL_YN,      r.Checksum};
}

std::string encodeVeltoJournal(const veltoJournal& j, JsonLayout layout) {
  ObjectWriter writer(layout, 2048);
  writer.add("mcid", j.Mcid)
      .add("mcsid", j.Mcsid)
      .add("mctype", j.Mctype)
      .add("uuid", j.Uuid)
      .add("fv", j.Fv)
      .add("jtype", j.Jtype)
      .add("Seq", j.Seq)
      .add("date", j.Date)
      .add("utc", j.Utc)
      .add("sid", j.Sid)
      .add("posstatus", j.PosStatus)
      .add("latitude", j.Latitude)
      .add("longitude", j.Longitude)
      .add("speed", j.Speed)
      .add("altitude", j.Altitude)
      .add("geoid", j.Geoid)
      .add("distance", j.Distance)
      .add("veltodata", j.VeltoData)
      .add("veltocalc", j.VeltoCalc)
      .add("soc", j.SoC)
      .add("voltage", j.Voltage)
      .add("ecurrent", j.Ecurrent)
      .add("temperature", j.Temperature)
      .add("CO2", j.CO2)
      .add("totalDistance", j.TotalDistance)
      .add("veltoCheck", j.VeltoCheck)
      .add("veltoCount", j.VeltoCount)
      .add("cal_yn", j.CAL_YN)
      .add("checksum", j.Checksum);
  return writer.finish();
}

}  // namespace velto
