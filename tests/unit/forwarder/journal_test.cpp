/*
 * Follows one journal record from JSON text to its two outputs: decodeZulJournal or a
 * ZulJournalDecoder fills a zulJournal, which becomes either the head of a digest line or the JSON
 * of an upload. The upload tests feed decoded input straight to UploadEncoder, so they cover both
 * directions at once, while the digest test fills the record by hand. A separate table checks how
 * the device settings choose the current and the complementary queue. The last test reuses one
 * decoder for two messages, since its record outlives each decode.
 */
#include "forwarder/journal.hpp"

#include <gtest/gtest.h>

#include "forwarder/digest_line.hpp"
#include "forwarder/queue_rule.hpp"

namespace velto {
namespace {

// The start of a digest line as appendDigestHead writes it into an empty line.
std::string digestHead(const zulJournal& record, std::size_t messageLength) {
  std::string line;
  appendDigestHead(line, record, messageLength);
  return line;
}

// The settings are compared as text. Turn "0" gives velto0 and velto1 whatever the QueueID; any
// other Turn gives "velto" plus the QueueID, with velto1 as the complement, or velto0 when the
// QueueID is exactly "1". So " 0" with "01" gives velto01 and velto1: neither string counts as the
// number it resembles.
TEST(PickQueue, RuleTable) {
  struct Case {
    const char* turn;
    const char* queueId;
    const char* current;
    const char* complementary;
  };
  const Case cases[] = {
      {"0", "1", "velto0", "velto1"},    {"0", "7", "velto0", "velto1"},
      {"1", "0", "velto0", "velto1"},    {"1", "1", "velto1", "velto0"},
      {"1", "7", "velto7", "velto1"},    {"1", "", "velto", "velto1"},
      {"", "1", "velto1", "velto0"},     {"00", "0", "velto0", "velto1"},
      {" 0", "01", "velto01", "velto1"},
  };
  for (const Case& c : cases) {
    DeviceSettings settings;
    settings.Turn = c.turn;
    settings.QueueID = c.queueId;
    EXPECT_EQ(pickQueue(QueueRule::kCurrent, settings), c.current) << c.turn << "/" << c.queueId;
    EXPECT_EQ(pickQueue(QueueRule::kComplementary, settings), c.complementary)
        << c.turn << "/" << c.queueId;
  }
}

// Widths are minimums: Seq is zero-padded to 6, VeltoCount is right-aligned in 3, Distance and
// Speed in 11 before their units, VeltoData in 4, and the message length is zero-padded to 3.
// "1500" therefore gets 7 blanks of padding after the separator's own.
TEST(DigestHead, ColumnsAndPadding) {
  zulJournal r;
  r.CAL_YN = "1";
  r.Utc = "T";
  r.Seq = 42;
  r.VeltoCount = "3";
  r.VeltoCheck = "C";
  r.Latitude = "LA";
  r.Longitude = "LO";
  r.PosStatus = "P";
  r.Distance = "1500";
  r.Speed = "60";
  r.VeltoData = "12";
  r.VeltoCalc = "K";
  EXPECT_EQ(digestHead(r, 845),
            "[1]T, 000042,   3, C, LA, LO, P,        1500m,          60km,   12, K, 845");

  // Seven digits overflow the six of the column and must not be cut.
  r.Seq = 1234567;
  r.Distance = "123456789012345";  // wider than its column: printed whole
  r.Speed = "é";                   // padding counts characters, not bytes
  EXPECT_EQ(digestHead(r, 5),
            "[1]T, 1234567,   3, C, LA, LO, P, 123456789012345m,           ékm,   12, K, 005");
  // Empty members keep their separators, padding and units, so the number of columns does not
  // depend on the record.
  EXPECT_EQ(digestHead(zulJournal{}, 1234),
            "[], 000000,    , , , , ,            m,            km,     , , 1234");
}

// Keys match whatever their case: "MCID" and "seq" fill mcid and Seq. The output order is the
// encoder's own, members missing from the input are written as empty strings, and the unknown
// nested "extra" is skipped without an error.
TEST(UploadEncoder, CarriesTheUploadMembersInOrder) {
  Result<zulJournal> record = decodeZulJournal(
      R"({"MCID":"m","seq":7,"model":"dropped","sats":"dropped","cal_yn":"1","checksum":"c",)"
      R"("CO2":"410","totalDistance":"9","bootid":"b","veltoCount":"2","extra":{"x":[1,2]}})");
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(
      std::string(UploadEncoder(JsonLayout::kCompact).encode(record.value())),
      R"({"mcid":"m","mcsid":"","mctype":"","uuid":"","fv":"","jtype":"","Seq":7,"date":"",)"
      R"("utc":"","sid":"","posstatus":"","latitude":"","longitude":"","speed":"","altitude":"",)"
      R"("geoid":"","distance":"","veltodata":"","veltocalc":"","soc":"","voltage":"",)"
      R"("ecurrent":"","temperature":"","CO2":"410","totalDistance":"9","veltoCheck":"",)"
      R"("veltoCount":"2","cal_yn":"1","checksum":"c"})");
  // The indented layout uses four blanks per level and ends at the brace, with no newline after
  // it.
  const std::string indented =
      std::string(UploadEncoder(JsonLayout::kIndented).encode(record.value()));
  EXPECT_EQ(indented.substr(0, 30), "{\n    \"mcid\": \"m\",\n    \"mcsid\"");
  EXPECT_EQ(indented.substr(indented.size() - 21), "    \"checksum\": \"c\"\n}");
}

// Every member gets a value of its own, so a member copied or written under another's name
// fails here.
TEST(UploadEncoder, EachMemberKeepsItsOwnValue) {
  // The order matters here: the expected text is built from this list, so it has to follow the
  // order in which the encoder writes.
  const std::vector<std::string> uploadKeys = {
      "mcid",          "mcsid",      "mctype",     "uuid",     "fv",          "jtype",
      "Seq",           "date",       "utc",        "sid",      "posstatus",   "latitude",
      "longitude",     "speed",      "altitude",   "geoid",    "distance",    "veltodata",
      "veltocalc",     "soc",        "voltage",    "ecurrent", "temperature", "CO2",
      "totalDistance", "veltoCheck", "veltoCount", "cal_yn",   "checksum"};
  const std::vector<std::string> droppedKeys = {
      "model",   "mfdt",        "tv",           "vh",          "vy",       "quality",
      "sats",    "satsinfo",    "hdop",         "gsapdop",     "gsahdop",  "gsavdop",
      "gsvinfo", "reqLatitude", "reqLongitude", "reqAltitude", "reqSpeed", "bootid"};
  std::string input = "{";
  std::string expected = "{";
  for (const std::string& key : uploadKeys) {
    // Seq is the one numeric member; a quoted value would fail the decode.
    const std::string value = key == "Seq" ? "7" : "\"" + key + "-value\"";
    input += "\"" + key + "\":" + value + ",";
    expected += "\"" + key + "\":" + value + ",";
  }
  for (const std::string& key : droppedKeys) input += "\"" + key + "\":\"" + key + "-value\",";
  // Turns the comma left by the last member into the closing brace.
  input.back() = '}';
  expected.back() = '}';

  Result<zulJournal> record = decodeZulJournal(input);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(std::string(UploadEncoder(JsonLayout::kCompact).encode(record.value())), expected);
}

// Seq takes only an unsigned integer and the text members only strings; a top-level array, broken
// JSON and empty input fail too. A bare null is accepted.
TEST(ZulJournal, DecodeErrors) {
  const char* bad[] = {
      R"({"Seq":"12"})", R"({"Seq":-1})", R"({"Seq":1.5})", R"({"mcid":5})", "[]", "garbage", ""};
  for (const char* message : bad) EXPECT_FALSE(decodeZulJournal(message)) << message;
  EXPECT_TRUE(decodeZulJournal("null"));
  // The largest 64-bit value must survive exactly; a detour through a double would round it.
  EXPECT_EQ(decodeZulJournal(R"({"Seq":18446744073709551615})").value().Seq, UINT64_MAX);
}

// The forwarder decodes every record into the same kept record: nothing of one record may
// reach the next, whether the library or the decoder's own reading takes the next one.
TEST(ZulJournalDecoder, EachRecordStartsEmpty) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    const char* utc;
  };
  // In the type error row utc is read before Seq fails, yet it must come out empty: a failed
  // decode leaves no half-filled record.
  const Case cases[] = {
      {"plain record", R"({"utc":"T"})", true, "T"},
      {"record with an escape", R"({"utc":"\u0054"})", true, "T"},
      {"null", "null", true, ""},
      {"type error", R"({"utc":"T","Seq":"8"})", false, ""},
      {"syntax error", R"({"utc":"T",)", false, ""},
  };
  for (const Case& c : cases) {
    // A new decoder for each row, so that only the message decoded just below can leak into the
    // row's result.
    ZulJournalDecoder decoder;
    ASSERT_TRUE(decoder.decode(R"({"mcid":"m1","Seq":7,"sats":"9","bootid":"b","cal_yn":"1"})"));
    decoder.record().CAL_YN = "9";  // as the forwarder marks a record of another boot
    EXPECT_EQ(decoder.decode(c.text).ok(), c.ok) << c.name;
    const zulJournal& r = decoder.record();
    EXPECT_EQ(r.Utc, c.utc) << c.name;
    EXPECT_EQ(r.Mcid, "") << c.name;
    EXPECT_EQ(r.Seq, 0u) << c.name;
    EXPECT_EQ(r.Sats, "") << c.name;
    EXPECT_EQ(r.BootID, "") << c.name;
    EXPECT_EQ(r.CAL_YN, "") << c.name;
  }
}

}  // namespace
}  // namespace velto
