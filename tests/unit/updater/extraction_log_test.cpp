#include "updater/extraction_log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "device/console.hpp"

namespace velto {
namespace {

// The lines each extractor prints for one file, one skipped entry and one owner left unset,
// with log time stamps shown as "[stamp]".
std::string printedBy(Compression compression) {
  ExtractionLog log(compression);
  ::testing::internal::CaptureStdout();
  log.fileStarting("/x/a.txt");
  log.ownerNotSet("/x/a.txt", Error{"chown /x/a.txt: Operation not permitted"});
  log.fileExtracted("/x/a.txt");
  log.entrySkipped('2');
  static const std::regex kStamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
  return std::regex_replace(::testing::internal::GetCapturedStdout(), kStamp, "[stamp] ");
}

TEST(ExtractionLog, EachExtractorKeepsItsOwnWording) {
  const std::int32_t savedThreshold = logThreshold();
  setLogThreshold(3);
  EXPECT_EQ(
      printedBy(Compression::kGzip),
      "[stamp] INFO Start Extract   : /x/a.txt\n"
      "Warning: failed to set ownership for /x/a.txt: chown /x/a.txt: Operation not permitted\n"
      "[stamp] INFO End   Extracted : /x/a.txt\n"
      "[stamp] ERR! Unsupported file type: 50 in tar archive\n");
  EXPECT_EQ(
      printedBy(Compression::kXz),
      "Warning: failed to set ownership for /x/a.txt: chown /x/a.txt: Operation not permitted\n"
      "Extracted: /x/a.txt\n"
      "Unsupported file type: 50 in tar archive\n");
  setLogThreshold(savedThreshold);
}

}  // namespace
}  // namespace velto
