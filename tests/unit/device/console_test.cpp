/*
 * Checks how console output is adapted for the systemd journal. A stream string in "device:inode"
 * form is compared with a stat of the output to pick the sink, the leading word of a text picks a
 * syslog-style prefix, and a framer inserts such a prefix at line starts. The first two are tested
 * as tables of independent cases, while the framer carries state from call to call.
 */
#include "device/console.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

#include "scratch_dir.hpp"

namespace velto {
namespace {

TEST(ConsoleSinkFor, JournalOnlyWhenTheStreamNamesThisOutput) {
  ScratchDir dir;
  struct stat output {};
  // Every case derives from this file's real device and inode, so a failed stat must end the test.
  ASSERT_EQ(::stat(dir.write("out", "").c_str(), &output), 0);
  const std::string device = std::to_string(output.st_dev);
  const std::string inode = std::to_string(output.st_ino);
  struct Case {
    const char* name;
    std::string stream;
    ConsoleSink expected;
  };
  // Near misses guard against lenient number parsing: strtoull, for one, would skip the blank and
  // accept the sign. Appending 21 zeros takes any nonzero inode past 64 bits.
  const Case cases[] = {
      {"this output", device + ":" + inode, ConsoleSink::kJournal},
      {"another inode", device + ":" + std::to_string(output.st_ino + 1), ConsoleSink::kPlain},
      {"another device", std::to_string(output.st_dev + 1) + ":" + inode, ConsoleSink::kPlain},
      {"empty", "", ConsoleSink::kPlain},
      {"no inode", device + ":", ConsoleSink::kPlain},
      {"no colon", device + inode, ConsoleSink::kPlain},
      {"trailing text", device + ":" + inode + "x", ConsoleSink::kPlain},
      {"blank before inode", device + ": " + inode, ConsoleSink::kPlain},
      {"signed", "-" + device + ":" + inode, ConsoleSink::kPlain},
      {"beyond 64 bits", device + ":" + inode + "000000000000000000000", ConsoleSink::kPlain},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consoleSinkFor(c.stream.c_str(), output), c.expected) << c.name;
  }
  // Null needs its own check because c_str() in the loop never returns it.
  EXPECT_EQ(consoleSinkFor(nullptr, output), ConsoleSink::kPlain) << "unset";
}

TEST(JournalPriorityPrefix, FollowsTheLevelWord) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"ERR! Checksum mismatch\n", "<3>"},
      {"WARN NO CONNECTION\n", "<4>"},
      {"INFO Downloading\n", "<6>"},
      {"!!! VELTO DAEMON TERMINATED : x\n", "<6>"},
      {"ERR!x\n", "<6>"},
      {"err! lower case\n", "<6>"},
      {"", "<6>"},
      {" ERR! indented\n", "<6>"},
  };
  for (const Case& c : cases) EXPECT_EQ(journalPriorityPrefix(c.text), c.expected) << c.text;
}

TEST(JournalLineFramer, PrefixesEachLineStartOnly) {
  // One framer serves all the calls below, so their order matters: each result depends on whether
  // the previous text ended in a newline.
  JournalLineFramer framer;
  EXPECT_EQ(framer.frame("[t] ERR! a\n", "<3>"), "<3>[t] ERR! a\n");
  // A line written in pieces carries the prefix of its first piece.
  EXPECT_EQ(framer.frame("[1]T, 000042", "<6>"), "<6>[1]T, 000042");
  // The line opened by "000042" is still unfinished, so <3> is ignored.
  EXPECT_EQ(framer.frame(", 200, 07:08:09, 1.5s\n", "<3>"), ", 200, 07:08:09, 1.5s\n");
  // Each line that begins inside one piece, blank lines too.
  EXPECT_EQ(framer.frame("\n{\"a\":1}\n\n", "<6>"), "<6>\n<6>{\"a\":1}\n<6>\n");
  // An empty piece emits no prefix and leaves the line start pending, so the next call still gets
  // its <4>.
  EXPECT_EQ(framer.frame("", "<4>"), "");
  EXPECT_EQ(framer.frame("WARN x\n", "<4>"), "<4>WARN x\n");
}

}  // namespace
}  // namespace velto
