/*
 * Writes the assembled settings to the log as one framed block, grouped under the section names of
 * the settings file and a few headings of its own. The values come from the record passed in,
 * except the tune-depth number, which is process-wide and must be set before the report runs.
 * Fields without a line here, such as Soc and Usbdev, are not shown.
 */
#include "device/settings_report.hpp"

#include "device/console.hpp"
#include "device/process_numbers.hpp"

namespace velto {
namespace {

constexpr const char* kRule = "============================================================\n";

// Simulation and test mode must not stay on unnoticed in the field: any value but "0" is flagged.
std::string checkMarked(const std::string& value) {
  // An empty value, as a missing key gives, is flagged as well; "0" alone passes unmarked.
  return value == "0" ? value : value + " <------------------------------ PLEASE CHECK";
}

}  // namespace

void iniView(const DeviceSettings& s) {
  logPrintf(1, "{}", kRule);
  logPrintf(1, "[velto]\n");
  logPrintf(1, "###  MCID              : {}\n", s.Mcid);
  logPrintf(1, "###  MCSID             : {}\n", s.Mcsid);
  logPrintf(1, "###  MCTYPE            : {}\n", s.Mctype);
  logPrintf(1, "###  VELTO MODEL       : {}\n", s.Model);
  logPrintf(1, "###  FIRMWARE VERSION  : {}\n", s.Fv);
  logPrintf(1, "###  CO2               : {}\n", s.Co2);
  logPrintf(1, "###  DEBUG             : {}\n", s.Debug);
  logPrintf(1, "###  SIMUL             : {}\n", checkMarked(s.Simul));
  logPrintf(1, "###  TEST              : {}\n", checkMarked(s.Test));
  logPrintf(1, "[network]\n");
  logPrintf(1, "###  HTTPS             : {}\n", s.Https);
  // With a board set applied, Url and fields like Rs485 hold that board's values, such as the one
  // from URL01, rather than a plain URL key.
  logPrintf(1, "###  URL               : {}\n", s.Url);
  logPrintf(1, "###  UPDATE            : {}\n", s.Update);
  logPrintf(1, "###  MQNET             : {}\n", s.Mqnet);
  logPrintf(1, "###  RS485             : {}\n", s.Rs485);
  logPrintf(1, "###  GNSS              : {}\n", s.Gnss);
  logPrintf(1, "###  GPSTUNE           : {}\n", s.Gpstune);
  logPrintf(1, "###  CO2 SENSOR        : {}\n", s.Co2s);
  logPrintf(1, "###  UPS               : {}\n", s.Ups);
  logPrintf(1, "###  UPS RETRY COUNT   : {}\n", s.UpsRetry);
  logPrintf(1, "###  HTTPSEND          : {}\n", s.Httpsend);
  logPrintf(1, "###  MQTTSEND          : {}\n", s.Mqttsend);
  logPrintf(1, "###  MQTTHTTP          : {}\n", s.Mqtthttp);
  logPrintf(1, "[env]\n");
  logPrintf(1, "###  ROOT              : {}\n", s.Root);
  logPrintf(1, "###  BOOTSTATE         : {}\n", s.Bootstate);
  logPrintf(1, "###  TURN              : {}\n", s.Turn);
  logPrintf(1, "###  QUEUEID           : {}\n", s.QueueID);
  logPrintf(1, "###  TMP               : {}\n", s.Tmp);
  logPrintf(1, "[uuid]\n");
  logPrintf(1, "###  BOOTINFO          : {}\n", s.Bootinfo);
  logPrintf(1, "[system]\n");
  logPrintf(1, "###  H/W Serial        : {}\n", s.HwSerial);
  logPrintf(1, "###  SID               : {}\n", s.Sid);
  logPrintf(1, "###  BOOTID            : {}\n", s.BootID);
  logPrintf(1, "[Internet]\n");
  logPrintf(1, "###  CONNECT FLAG      : {}\n", s.ConnectFlag);
  logPrintf(1, "[Operation Mode]\n");
  // The same value as the TEST line above, here without the mark.
  logPrintf(1, "###  TEST MODE         : {}\n", s.Test);
  // Shows the text from the file beside the number in use: a TUNEDEPTH of "x" is printed as "x
  // [5]".
  logPrintf(1, "###  GPS TUNE DEPTH    : {} [{}]\n", s.Tunedepth, tuneDepthNumber());
  logPrintf(1, "{}", kRule);
}

}  // namespace velto
