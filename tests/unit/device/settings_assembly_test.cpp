/*
 * Tests how device settings are built from an INI file and from facts found at run time. The
 * sections are read into one DeviceSettings, in a fixed order; then a board code selects which of
 * the numbered values become the plain ones that are used. That choice depends on the SOC value,
 * and the connection flag is set either way. Out-of-range or unreadable numbers are replaced by
 * defaults and reported as warning lines.
 */
#include "device/settings_assembly.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto {
namespace {

// A per-board file: every per-board key has a value that names its board.
constexpr const char* kPerBoardFile =
    "[velto]\nSOC = 1\nDEBUG = 2\nCO2 = plain\n"
    "[network]\nURL01 = http://u01/\nURL02 = http://u02/\nRS48501 = r01\nRS48502 = r02\n"
    "USBDEV01 = d01\nUSBDEV02 = d02\nGNSS01 = g01\nGNSS02 = g02\nCO2S = c\n"
    "HTTPSEND01 = h01\nHTTPSEND02 = h02\nGPSTUNE01 = t01\nGPSTUNE02 = t02\n"
    "UPS = 0\nUPSRETRY = 3\nMQTTSEND = 1\nMQTTHTTP = 1\nTUNEDEPTH = 4\n"
    "[env]\nBOOTSTATE = /q\n[uuid]\nBOOTINFO = /b\n";

// The four sections read in the load's order, as the load reads them.
Status readSections(const IniFile& ini, DeviceSettings& settings) {
  // The first section that fails ends the reading, so its error is the one returned. The network
  // section yields a Result with corrections instead of a Status, hence the check by hand; the
  // corrections are dropped here.
  VELTO_TRY(readVeltoSection(ini, settings));
  Result<NetworkCorrections> network = readNetworkSection(ini, settings);
  if (!network) return network.error();
  VELTO_TRY(readEnvSection(ini, settings));
  return readUuidSection(ini, settings);
}

// Gives every caller a freshly read copy, because applyBoardSet changes the settings it is given.
DeviceSettings perBoardSettings() {
  Result<IniFile> ini = IniFile::parse(kPerBoardFile);
  EXPECT_TRUE(ini) << ini.error().message;
  DeviceSettings settings;
  const Status read = readSections(ini.value(), settings);
  EXPECT_TRUE(read) << read.error().message;
  return settings;
}

TEST(BoardSet, EachBoardTakesItsOwnValues) {
  struct Case {
    const char* code;
    const char* url;
    const char* rs485;
    const char* usbdev;
    const char* gnss;
    const char* co2;
    const char* ups;
    const char* httpsend;
    const char* mqttsend;
    const char* mqtthttp;
    const char* gpstune;
  };
  // Some values do not come from a numbered key. Ups becomes "1" or "2" although the file says 0,
  // and board 01 gets "0" for both MQTT switches although the file says 1. Co2 switches from CO2
  // ("plain") to CO2S ("c") on either known board.
  const Case cases[] = {
      {"01", "http://u01/", "r01", "d01", "g01", "c", "1", "h01", "0", "0", "t01"},
      {"02", "http://u02/", "r02", "d02", "g02", "c", "2", "h02", "1", "1", "t02"},
      // An unknown board keeps the values read, which in the per-board layout are empty.
      {"", "", "", "", "", "plain", "0", "", "1", "1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    DeviceSettings s = perBoardSettings();
    applyBoardSet(c.code, s);
    EXPECT_EQ(s.Url, c.url);
    EXPECT_EQ(s.Rs485, c.rs485);
    EXPECT_EQ(s.Usbdev, c.usbdev);
    EXPECT_EQ(s.Gnss, c.gnss);
    EXPECT_EQ(s.Co2, c.co2);
    EXPECT_EQ(s.Ups, c.ups);
    EXPECT_EQ(s.Httpsend, c.httpsend);
    EXPECT_EQ(s.Mqttsend, c.mqttsend);
    EXPECT_EQ(s.Mqtthttp, c.mqtthttp);
    EXPECT_EQ(s.Gpstune, c.gpstune);
  }
}

TEST(BoardSet, AppliedOnlyInThePerBoardLayout) {
  DeviceFacts facts{"serial", "2", "boot", "sid", true, "01"};
  DeviceSettings perBoard = assembleSettings(perBoardSettings(), facts);
  EXPECT_EQ(perBoard.Url, "http://u01/");
  EXPECT_EQ(perBoard.ConnectFlag, "1");
  EXPECT_EQ(perBoard.QueueID, "2");

  DeviceSettings plain = perBoardSettings();
  // With Soc "0" the board code "01" in the facts has no effect: Url keeps its value and Ups stays
  // "0" instead of becoming "1".
  plain.Soc = "0";
  plain.Url = "http://plain/";
  facts.connected = false;
  const DeviceSettings kept = assembleSettings(plain, facts);
  EXPECT_EQ(kept.Url, "http://plain/");
  EXPECT_EQ(kept.Ups, "0");
  EXPECT_EQ(kept.ConnectFlag, "0");
}

TEST(SettingsSections, CorrectionsAndThreshold) {
  Result<IniFile> ini = IniFile::parse(
      "[velto]\nDEBUG = x\n[network]\nUPSRETRY = 0\nTUNEDEPTH = deep\n[env]\n[uuid]\n");
  ASSERT_TRUE(ini);
  DeviceSettings settings;
  ASSERT_TRUE(readVeltoSection(ini.value(), settings));
  // Debug holds "x", which is not a number and falls back to 3; a negative number is taken as it
  // is.
  EXPECT_EQ(logThresholdFor(settings.Debug), 3);
  EXPECT_EQ(logThresholdFor("-2"), -2);
  Result<NetworkCorrections> network = readNetworkSection(ini.value(), settings);
  ASSERT_TRUE(network) << network.error().message;
  // A retry count of 0 becomes 7 and the unreadable depth becomes 5. Each replacement adds one
  // line quoting the rejected text, with the retry count first.
  EXPECT_EQ(settings.UpsRetry, 7);
  EXPECT_EQ(network.value().tuneDepthNumber, 5);
  EXPECT_EQ(
      network.value().lines,
      (std::vector<std::string>{"WARN UPS RETRY COUNT is '0' !!! RESET COUNT 7 AMEND\n",
                                "WARN gps tune buffersize is 'deep' !!! RESET SIZE 5 AMEND\n"}));
}

TEST(SettingsSections, MissingSectionNamesTheFirstOneMissing) {
  // Both network and uuid are absent; network is read earlier, so the message names it.
  Result<IniFile> ini = IniFile::parse("[velto]\n[env]\n");
  ASSERT_TRUE(ini);
  DeviceSettings settings;
  const Status read = readSections(ini.value(), settings);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "section 'network' does not exist : cfg.GetSection('network')");
  // The first two parts are joined directly, and a hyphen precedes the third.
  EXPECT_EQ(makeSid("20261216", "00abc", "u-u-i-d"), "2026121600abc-u-u-i-d");
}

}  // namespace
}  // namespace velto
