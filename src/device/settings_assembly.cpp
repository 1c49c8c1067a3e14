#include "device/settings_assembly.hpp"

#include <fmt/format.h>

#include "util/decimal.hpp"

namespace velto {
namespace {

constexpr std::int32_t kDefaultLogThreshold = 3;
constexpr std::int32_t kDefaultUpsRetry = 7;
constexpr std::int32_t kDefaultTuneDepth = 5;

// Adds the lookup step to the error, so a failed load shows which section was asked for.
Result<IniSection> sectionOf(const IniFile& ini, const std::string& name) {
  Result<IniSection> section = ini.section(name);
  if (!section) return section.error().wrap(fmt::format("cfg.GetSection('{}')", name));
  return section;
}

}  // namespace

std::int32_t logThresholdFor(std::string_view debug) {
  const DecimalConversion number = parseDecimal32(debug);
  return number.exact() ? number.value : kDefaultLogThreshold;
}

Status readVeltoSection(const IniFile& ini, DeviceSettings& s) {
  VELTO_TRY_ASSIGN(const IniSection velto, sectionOf(ini, "velto"));
  s.Mcid = velto.value("MCID");
  s.Mcsid = velto.value("MCSID");
  s.Mctype = velto.value("MCTYPE");
  s.Model = velto.value("MODEL");
  s.Fv = velto.value("FV");
  s.Mfdt = velto.value("MFDT");
  s.Jtype = velto.value("JTYPE");
  s.Tv = velto.value("TV");
  s.Vh = velto.value("VH");
  s.Vy = velto.value("VY");
  s.Gap = velto.value("GAP");
  s.Lcd = velto.value("LCD");
  s.Debug = velto.value("DEBUG");
  s.Co2 = velto.value("CO2");
  s.Simul = velto.value("SIMUL");
  s.Test = velto.value("TEST");
  s.Soc = velto.value("SOC");
  return {};
}

Result<NetworkCorrections> readNetworkSection(const IniFile& ini, DeviceSettings& s) {
  VELTO_TRY_ASSIGN(const IniSection network, sectionOf(ini, "network"));
  s.Https = network.value("HTTPS");
  if (s.Soc == "0") {
    s.Url = network.value("URL");
    s.Rs485 = network.value("RS485");
    s.Usbdev = network.value("USBDEV");
    s.Gnss = network.value("GNSS");
    s.Co2s = network.value("CO2S");
    s.Httpsend = network.value("HTTPSEND");
    s.Gpstune = network.value("GPSTUNE");
  } else {
    s.Url01 = network.value("URL01");
    s.Url02 = network.value("URL02");
    s.Rs48501 = network.value("RS48501");
    s.Rs48502 = network.value("RS48502");
    s.Usbdev01 = network.value("USBDEV01");
    s.Usbdev02 = network.value("USBDEV02");
    s.Gnss01 = network.value("GNSS01");
    s.Gnss02 = network.value("GNSS02");
    // One CO2S key serves both boards.
    s.Co2s01 = network.value("CO2S");
    s.Co2s02 = network.value("CO2S");
    s.Httpsend01 = network.value("HTTPSEND01");
    s.Httpsend02 = network.value("HTTPSEND02");
    s.Gpstune01 = network.value("GPSTUNE01");
    s.Gpstune02 = network.value("GPSTUNE02");
  }
  s.Update = network.value("UPDATE");
  s.Mqnet = network.value("MQNET");
  s.Ups = network.value("UPS");
  const std::string upsRetryText = network.value("UPSRETRY");
  // An out-of-range count keeps the nearest bound, silently.
  s.UpsRetry = parseDecimal32(upsRetryText).value;
  s.Mqttsend = network.value("MQTTSEND");
  s.Mqtthttp = network.value("MQTTHTTP");
  s.Postwindow = network.value("POSTWINDOW");
  s.Recordlimit = network.value("RECORDLIMIT");
  s.Tunedepth = network.value("TUNEDEPTH");

  NetworkCorrections out;
  if (s.UpsRetry == 0) {
    out.lines.push_back(
        fmt::format("WARN UPS RETRY COUNT is '{}' !!! RESET COUNT 7 AMEND\n", upsRetryText));
    s.UpsRetry = kDefaultUpsRetry;
  }
  const DecimalConversion tuneDepth = parseDecimal32(s.Tunedepth);
  if (tuneDepth.exact()) {
    out.tuneDepthNumber = tuneDepth.value;
  } else {
    out.lines.push_back(
        fmt::format("WARN gps tune buffersize is '{}' !!! RESET SIZE 5 AMEND\n", s.Tunedepth));
    out.tuneDepthNumber = kDefaultTuneDepth;
  }
  return out;
}

Status readEnvSection(const IniFile& ini, DeviceSettings& s) {
  VELTO_TRY_ASSIGN(const IniSection env, sectionOf(ini, "env"));
  s.Root = env.value("ROOT");
  s.Bootstate = env.value("BOOTSTATE");
  s.Turn = env.value("TURN");
  s.Tmp = env.value("TMP");
  s.Trustdir = env.value("TRUSTDIR");
  return {};
}

Status readUuidSection(const IniFile& ini, DeviceSettings& s) {
  VELTO_TRY_ASSIGN(const IniSection uuid, sectionOf(ini, "uuid"));
  s.Bootinfo = uuid.value("BOOTINFO");
  return {};
}

// Date and serial number join without a separator; the date's fixed eight characters show where
// the serial number starts.
std::string makeSid(std::string_view date, std::string_view hwSerial, std::string_view uuid) {
  return fmt::format("{}{}-{}", date, hwSerial, uuid);
}

// Must run after readNetworkSection, since it overwrites the UPS value from the file and, for
// "01", MQTTSEND and MQTTHTTP too. For "02" the two MQTT values stay as the file gave them.
void applyBoardSet(std::string_view boardCode, DeviceSettings& s) {
  if (boardCode == "01") {
    s.Url = s.Url01;
    s.Rs485 = s.Rs48501;
    s.Usbdev = s.Usbdev01;
    s.Gnss = s.Gnss01;
    s.Co2 = s.Co2s01;
    s.Ups = "1";
    s.Httpsend = s.Httpsend01;
    s.Mqttsend = "0";
    s.Mqtthttp = "0";
    s.Gpstune = s.Gpstune01;
  } else if (boardCode == "02") {
    s.Url = s.Url02;
    s.Rs485 = s.Rs48502;
    s.Usbdev = s.Usbdev02;
    s.Gnss = s.Gnss02;
    s.Co2 = s.Co2s02;
    s.Ups = "2";
    s.Httpsend = s.Httpsend02;
    s.Gpstune = s.Gpstune02;
  }
}

// Works on its own copy of the record. With SOC "1" and an unknown board code, fields such as Url
// and Rs485 stay as they came in.
DeviceSettings assembleSettings(DeviceSettings s, const DeviceFacts& facts) {
  s.HwSerial = facts.HwSerial;
  s.QueueID = facts.QueueID;
  s.BootID = facts.BootID;
  s.Sid = facts.Sid;
  s.ConnectFlag = facts.connected ? "1" : "0";
  if (s.Soc == "1") applyBoardSet(facts.BoardCode, s);
  return s;
}

}  // namespace velto
