/*
 * Tests the probes that read facts about the device from text: the serial number, the queue and
 * boot id files, and the board type. The serial parser takes its text directly, while the others
 * take a path, so their input is first written to a scratch directory. For the board search, the
 * addresses come from DeviceSettings and the result carries the code, the address and a status
 * together.
 */
#include "device/probes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "device/console.hpp"
#include "device/soc_find.hpp"
#include "scratch_dir.hpp"

namespace velto {
namespace {

TEST(HardwareSerial, FromCpuinfo) {
  struct Case {
    const char* name;
    std::string cpuinfo;
    const char* serial;  // nullptr: not found
  };
  // A line counts when it starts with "Serial" and has at least three blank-separated fields; the
  // third is the result. "Serial: 1234" has two fields and is skipped, whereas "SerialNo : 9 x"
  // gives "9" and its fourth field is ignored.
  const Case cases[] = {
      {"tabs and colon", "processor\t: 0\nSerial\t\t: 00000000a1b2c3d4\n", "00000000a1b2c3d4"},
      {"two fields passed over", "Serial: 1234\n", nullptr},
      {"first usable line wins", "Serial: 1\nSerial : 2\nSerial : 3\n", "2"},
      {"name is case-sensitive", "serial : 1\n", nullptr},
      {"prefix is enough", "SerialNo : 9 x\n", "9"},
      {"no serial line", "Hardware\t: BCM2835\n", nullptr},
      {"empty", "", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> got = hardwareSerialFrom(c.cpuinfo);
    if (c.serial == nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, "Hardware serial number not found") << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got.value(), c.serial) << c.name;
    }
  }
}

TEST(StateFiles, TrimmedContentOrReadError) {
  ScratchDir dir;
  EXPECT_EQ(getQueue(dir.write("queue", "3\n")).value(), "3");
  // A file holding nothing but blanks succeeds with an empty string; an error is kept for a file
  // that could not be read.
  EXPECT_EQ(getQueue(dir.write("blank", " \t\r\n")).value(), "");
  EXPECT_EQ(getBootID(dir.write("boot", "\n  6f0c-11 \n")).value(), "6f0c-11");
  Result<std::string> missing = getBootID("/nonexistent/boot_id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open /nonexistent/boot_id: No such file or directory");
  EXPECT_FALSE(getQueue(""));
}

TEST(SocFind, BoardFromHardwareLine) {
  struct Case {
    const char* name;
    std::string cpuinfo;
    const char* url;
    const char* code;
  };
  // The first "Hardware" line that has a colon decides, even if it names no known board: "x"
  // followed by a BCM line gives empty results. BCM is tested before sun8i. The search ends at the
  // deciding line, so the 100,000-byte line behind it does no harm, although a line that long is
  // an error when it comes first.
  const Case cases[] = {
      {"broadcom", "Hardware\t: BCM2835\nSerial\t: 1\n", "http://u01", "01"},
      {"sun8i", "Hardware\t: Allwinner sun8i Family\r\n", "http://u02", "02"},
      {"other board", "Hardware\t: Generic DT based system\n", "", ""},
      {"both names: broadcom first", "Hardware: sun8i BCM\n", "http://u01", "01"},
      {"lower case matches neither", "Hardware: bcm2835\n", "", ""},
      {"only between first and second colon", "Hardware: BCM:sun8i\n", "http://u01", "01"},
      {"colonless line passed over", "Hardware BCM\nHardware: sun8i\n", "http://u02", "02"},
      {"first hardware line wins", "Hardware: x\nHardware: BCM\n", "", ""},
      {"empty value", "Hardware:   \n", "", ""},
      {"no hardware line", "Serial: 1 2\n", "", ""},
      {"last line without end", "Hardware: BCM2711", "http://u01", "01"},
      {"long line after the answer", "Hardware: BCM\n" + std::string(100000, 'x'), "http://u01",
       "01"},
  };
  DeviceSettings settings;
  settings.Url01 = "http://u01";
  settings.Url02 = "http://u02";
  ScratchDir dir;
  setLogThreshold(0);
  for (const Case& c : cases) {
    const SocInfo info = socFindIn(dir.write("cpuinfo", c.cpuinfo), settings);
    // An unrecognised board is no error: Err stays ok while the address and code are empty.
    EXPECT_TRUE(info.Err.ok()) << c.name;
    EXPECT_EQ(info.BoardUrl, c.url) << c.name;
    EXPECT_EQ(info.BoardCode, c.code) << c.name;
  }
  // The threshold is not held by any object of the test, so it has to be set to 3 explicitly at
  // the end.
  setLogThreshold(3);
}

TEST(SocFind, ReadFailures) {
  DeviceSettings settings;
  settings.Url01 = "http://u01";
  ScratchDir dir;
  setLogThreshold(0);
  const SocInfo missing = socFindIn("/nonexistent/cpuinfo", settings);
  ASSERT_FALSE(missing.Err.ok());
  EXPECT_EQ(missing.Err.error().message, "open /nonexistent/cpuinfo: No such file or directory");

  // A line of 64 KiB with its line end is accepted; one byte more is an error.
  const std::string fits(64 * 1024 - 1, 'x');
  EXPECT_TRUE(socFindIn(dir.write("fits", fits + "\nHardware: BCM\n"), settings).Err.ok());
  // The error comes before the Hardware line behind the long one is reached, so no board is filled
  // in.
  const SocInfo tooLong = socFindIn(dir.write("long", fits + "x\nHardware: BCM\n"), settings);
  ASSERT_FALSE(tooLong.Err.ok());
  EXPECT_EQ(tooLong.BoardCode, "");
  EXPECT_EQ(tooLong.BoardUrl, "");
  setLogThreshold(3);
}

}  // namespace
}  // namespace velto
