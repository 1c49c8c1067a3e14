#pragma once

#include <cstdint>
#include <string>

namespace velto {

// The device's settings and identity, filled once at start by iniRead and then only read.
// Per-board fields (suffix 01 for Broadcom boards, 02 for sun8i boards) feed the board set.
struct DeviceSettings {
  std::string Mcid;
  std::string Mcsid;
  std::string Mctype;
  std::string Model;
  std::string Fv;  // installed firmware version (semantic version)
  std::string Mfdt;
  std::string Jtype;
  std::string Tv;
  std::string Vh;
  std::string Vy;
  std::string Gap;
  std::string Lcd;
  std::string Co2;
  std::string Debug;
  std::string Simul;
  std::string Test;
  std::string Soc;  // settings layout: "0" plain network keys, "1" per-board set applied
  std::string Https;
  std::string Url;
  std::string Url01;
  std::string Url02;
  std::string Update;  // path of the update manifest on the update server
  std::string Mqnet;   // Redis server, host:port
  std::string Rs485;
  std::string Rs48501;
  std::string Rs48502;
  std::string Usbdev;
  std::string Usbdev01;
  std::string Usbdev02;
  std::string Gnss;
  std::string Gnss01;
  std::string Gnss02;
  std::string Co2s;
  std::string Co2s01;
  std::string Co2s02;
  std::string Ups;
  std::int32_t UpsRetry = 0;
  std::string Httpsend;
  std::string Httpsend01;
  std::string Httpsend02;
  std::string Mqttsend;
  std::string Mqtthttp;
  std::string Postwindow;   // POSTWINDOW: the most journal posts in flight; empty for the default
  std::string Recordlimit;  // RECORDLIMIT: the longest journal record taken; empty for the default
  std::string Gpstune;
  std::string Gpstune01;
  std::string Gpstune02;
  std::string Tunedepth;
  std::string Root;
  std::string Bootstate;  // path of the queue-id file
  std::string Turn;
  std::string QueueID;
  std::string Tmp;
  std::string Trustdir;  // TRUSTDIR: the trust state's directory; empty for kTrustDirectory
  std::string Bootinfo;  // path of the boot-id file
  std::string HwSerial;
  std::string Sid;
  std::string BootID;
  std::string ConnectFlag;  // "1" when the connectivity probe succeeded at start
};

}  // namespace velto
