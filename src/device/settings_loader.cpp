#include "device/settings_loader.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "device/clock.hpp"
#include "device/console.hpp"
#include "device/decimal.hpp"
#include "device/device_paths.hpp"
#include "device/ini_file.hpp"
#include "device/probes.hpp"
#include "device/process_numbers.hpp"
#include "device/settings_report.hpp"
#include "device/soc_find.hpp"
#include "device/uuid.hpp"

namespace velto {
namespace {

constexpr int kConnectivityProbes = 3;
constexpr std::int32_t kDefaultLogThreshold = 3;
constexpr std::int32_t kDefaultUpsRetry = 7;
constexpr std::int32_t kDefaultTuneDepth = 5;

std::int32_t gTuneDepthNumber = 3;

void readVelto(const IniSection& velto, DeviceSettings& s) {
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
}

// Reads [network]; logs the two corrections it makes.
void readNetwork(const IniSection& network, DeviceSettings& s) {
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
  s.Tunedepth = network.value("TUNEDEPTH");

  if (s.UpsRetry == 0) {
    logPrintf(1, "WARN UPS RETRY COUNT is '{}' !!! RESET COUNT 7 AMEND\n", upsRetryText);
    s.UpsRetry = kDefaultUpsRetry;
  }
  const DecimalConversion tuneDepth = parseDecimal32(s.Tunedepth);
  if (tuneDepth.ok) {
    setTuneDepthNumber(tuneDepth.value);
  } else {
    logPrintf(1, "WARN gps tune buffersize is '{}' !!! RESET SIZE 5 AMEND\n", s.Tunedepth);
    setTuneDepthNumber(kDefaultTuneDepth);
  }
}

void readEnv(const IniSection& env, DeviceSettings& s) {
  s.Root = env.value("ROOT");
  s.Bootstate = env.value("BOOTSTATE");
  s.Turn = env.value("TURN");
  s.Tmp = env.value("TMP");
}

void applyBoardSet(const std::string& boardCode, DeviceSettings& s) {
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

// The identifier of this load: local date, serial number and a random UUID. A failing random
// source leaves the device without an identity, so the process ends here.
std::string makeSid(const std::string& hwSerial) {
  Result<std::string> uuid = randomUuidV4();
  if (!uuid) {
    std::fprintf(stderr, "%s\n", uuid.error().message.c_str());
    std::exit(EXIT_FAILURE);
  }
  return dateStamp(std::chrono::system_clock::now()) + hwSerial + "-" + uuid.value();
}

}  // namespace

std::int32_t tuneDepthNumber() { return gTuneDepthNumber; }

void setTuneDepthNumber(std::int32_t number) { gTuneDepthNumber = number; }

Result<DeviceSettings> iniRead() {
  DeviceSettings s;
  Result<IniFile> file = IniFile::load(kSettingsPath);
  if (!file) return file.error().wrap("ini.Load(...)");
  const IniFile& ini = file.value();

  Result<std::string> serial = getHardwareSerialNumber();
  if (!serial) return serial.error().wrap("getHardwareSerialNumber()");
  s.HwSerial = serial.value();

  Result<IniSection> velto = ini.section("velto");
  if (!velto) return velto.error().wrap("cfg.GetSection('velto')");
  readVelto(velto.value(), s);
  const DecimalConversion debug = parseDecimal32(s.Debug);
  setLogThreshold(debug.ok ? debug.value : kDefaultLogThreshold);

  Result<IniSection> network = ini.section("network");
  if (!network) return network.error().wrap("cfg.GetSection('network')");
  readNetwork(network.value(), s);

  Result<IniSection> env = ini.section("env");
  if (!env) return env.error().wrap("cfg.GetSection('env')");
  readEnv(env.value(), s);
  if (Result<std::string> queue = getQueue(s.Bootstate); queue) {
    s.QueueID = queue.value();
  } else {
    logPrintf(1, "ERR! ERROR GET QUEUEID : {}\n", queue.error().message);
    s.QueueID = "0";
  }

  Result<IniSection> uuid = ini.section("uuid");
  if (!uuid) return uuid.error().wrap("cfg.GetSection('uuid')");
  s.Bootinfo = uuid.value().value("BOOTINFO");
  Result<std::string> bootId = getBootID(s.Bootinfo);
  if (!bootId) return bootId.error().wrap("getBootID(...)");
  s.BootID = bootId.value();

  s.Sid = makeSid(s.HwSerial);

  bool connected = false;
  for (int probe = 0; probe < kConnectivityProbes && !connected; ++probe) {
    connected = checkInternetConnection();
  }
  s.ConnectFlag = connected ? "1" : "0";

  const SocInfo soc = socFind(s);
  if (s.Soc == "1") applyBoardSet(soc.BoardCode, s);

  iniView(s);
  return s;
}

}  // namespace velto
