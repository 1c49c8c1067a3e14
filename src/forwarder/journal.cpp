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
  Status decoded = decoder_.decodeWhole(message);
  if (!decoded) decoder_.clearFields();
  return decoded;
}

Result<zulJournal> decodeZulJournal(std::string_view message) {
  ZulJournalDecoder decoder;
  if (Status status = decoder.decode(message); !status) return status.error();
  return std::move(decoder.record());
}

namespace {

// The member names of the upload form, escaped once for all bodies.
struct UploadNames {
  const ObjectWriter::Name mcid{"mcid"};
  const ObjectWriter::Name mcsid{"mcsid"};
  const ObjectWriter::Name mctype{"mctype"};
  const ObjectWriter::Name uuid{"uuid"};
  const ObjectWriter::Name fv{"fv"};
  const ObjectWriter::Name jtype{"jtype"};
  const ObjectWriter::Name Seq{"Seq"};
  const ObjectWriter::Name date{"date"};
  const ObjectWriter::Name utc{"utc"};
  const ObjectWriter::Name sid{"sid"};
  const ObjectWriter::Name posstatus{"posstatus"};
  const ObjectWriter::Name latitude{"latitude"};
  const ObjectWriter::Name longitude{"longitude"};
  const ObjectWriter::Name speed{"speed"};
  const ObjectWriter::Name altitude{"altitude"};
  const ObjectWriter::Name geoid{"geoid"};
  const ObjectWriter::Name distance{"distance"};
  const ObjectWriter::Name veltodata{"veltodata"};
  const ObjectWriter::Name veltocalc{"veltocalc"};
  const ObjectWriter::Name soc{"soc"};
  const ObjectWriter::Name voltage{"voltage"};
  const ObjectWriter::Name ecurrent{"ecurrent"};
  const ObjectWriter::Name temperature{"temperature"};
  const ObjectWriter::Name CO2{"CO2"};
  const ObjectWriter::Name totalDistance{"totalDistance"};
  const ObjectWriter::Name veltoCheck{"veltoCheck"};
  const ObjectWriter::Name veltoCount{"veltoCount"};
  const ObjectWriter::Name cal_yn{"cal_yn"};
  const ObjectWriter::Name checksum{"checksum"};
};

}  // namespace

UploadEncoder::UploadEncoder(JsonLayout layout) : writer_(layout, 2048) {}

std::string_view UploadEncoder::encode(const zulJournal& r) {
  static const UploadNames n;
  return writer_.add(n.mcid, r.Mcid)
      .add(n.mcsid, r.Mcsid)
      .add(n.mctype, r.Mctype)
      .add(n.uuid, r.Uuid)
      .add(n.fv, r.Fv)
      .add(n.jtype, r.Jtype)
      .add(n.Seq, r.Seq)
      .add(n.date, r.Date)
      .add(n.utc, r.Utc)
      .add(n.sid, r.Sid)
      .add(n.posstatus, r.PosStatus)
      .add(n.latitude, r.Latitude)
      .add(n.longitude, r.Longitude)
      .add(n.speed, r.Speed)
      .add(n.altitude, r.Altitude)
      .add(n.geoid, r.Geoid)
      .add(n.distance, r.Distance)
      .add(n.veltodata, r.VeltoData)
      .add(n.veltocalc, r.VeltoCalc)
      .add(n.soc, r.SoC)
      .add(n.voltage, r.Voltage)
      .add(n.ecurrent, r.Ecurrent)
      .add(n.temperature, r.Temperature)
      .add(n.CO2, r.CO2)
      .add(n.totalDistance, r.TotalDistance)
      .add(n.veltoCheck, r.VeltoCheck)
      .add(n.veltoCount, r.VeltoCount)
      .add(n.cal_yn, r.CAL_YN)
      .add(n.checksum, r.Checksum)
      .finishInPlace();
}

}  // namespace velto
