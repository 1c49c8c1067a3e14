/*
 * Checks TarWriter by round trip: entries are packed into a file in a scratch directory, its bytes
 * are handed on as a string, and TarReader unpacks them again for comparison. The fixture does
 * both halves with the test's Compression parameter, so writing and reading agree on the format.
 * Further tests pin down that equal input gives equal bytes, and that a source whose size differs
 * from the announced one is refused with an exact message.
 */
#include "archive/tar_writer.hpp"

#include <archive_entry.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/archive_reader.hpp"
#include "archive/entry_times.hpp"
#include "scratch_dir.hpp"
#include "util/file_system.hpp"
#include "util/file_text.hpp"

namespace velto {
namespace {

// One archive entry, used both as input for packing and as the result of unpacking, so the two
// compare field by field. The type is an AE_IF* value kept apart from the permission bits in mode,
// and mtime is in seconds.
struct Written {
  std::string name;
  mode_t type;
  mode_t mode;
  std::int64_t mtime;
  std::int64_t uid;
  std::string content;
};

// A position-dependent byte pattern, so that a piece written twice or skipped shows.
std::string pattern(std::size_t size) {
  // Multiplying by 131 alone would repeat every 256 bytes; adding i / 251 shifts the cycle. Byte 0
  // is 0, but byte 256 is (33536 + 1) & 0xff = 1.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

class TarWriterTest : public ::testing::TestWithParam<Compression> {
 protected:
  // Writes the entries (files from the scratch directory) into a package; returns its bytes.
  std::string writeArchive(const std::vector<Written>& entries, const std::string& name) {
    const std::string path = scratch_.path() + "/" + name;
    UniqueFd file = createFile(path, 0644).value();
    TarWriter writer = TarWriter::open(file, path, GetParam()).value();
    // Failures here are reported with EXPECT, because gtest's ASSERT macros need a function that
    // returns void.
    for (const Written& entry : entries) {
      // The uid fills the last two attributes alike; the reading side compares just the uid.
      const EntryAttributes attributes{entry.mode, entry.mtime, entry.uid, entry.uid};
      if (entry.type == AE_IFDIR) {
        EXPECT_TRUE(writer.addDirectory(entry.name, attributes).ok());
      } else {
        // Every file entry reuses the scratch name "source", so addFile has to be done with the
        // bytes before the next round replaces them.
        const std::string source = scratch_.write("source", entry.content);
        const UniqueFd in = openForReading(source).value();
        const Status added =
            writer.addFile(entry.name, attributes, in, source, entry.content.size());
        EXPECT_TRUE(added.ok()) << added.error().message;
      }
    }
    // The package is read back while writer and file are still alive, so finish() itself must have
    // brought the whole stream into the file; nothing may wait for a destructor.
    const Status finished = writer.finish();
    EXPECT_TRUE(finished.ok()) << finished.error().message;
    return readWholeFile(path).value();
  }

  std::vector<Written> readArchive(const std::string& bytes) {
    const std::string path = scratch_.write("read-back", bytes);
    const UniqueFd file = openForReading(path).value();
    TarReader reader = TarReader::open(file, path, GetParam()).value();
    std::vector<Written> entries;
    for (;;) {
      archive_entry* entry = reader.nextEntry().value();
      if (entry == nullptr) break;
      // The time through the boundary built with the library's own time_t.
      const std::optional<EntryTime> mtime = entryModificationTime(entry);
      // A missing time becomes -1, which keeps it distinct from a stored time of 0, a value the
      // round trip uses. The strings are copied out of the entry before the reader moves on.
      Written read{archive_entry_pathname(entry), archive_entry_filetype(entry),
                   archive_entry_perm(entry),     mtime ? mtime->seconds : -1,
                   archive_entry_uid(entry),      ""};
      // An empty optional ends the content, so a file without data keeps the empty string.
      while (const std::optional<DataBlock> block = reader.nextDataBlock().value()) {
        read.content.append(static_cast<const char*>(block->data), block->size);
      }
      entries.push_back(read);
    }
    return entries;
  }

  ScratchDir scratch_;
};

// Runs each TEST_P once per compression; the lambda turns the parameter into a readable test name
// suffix.
INSTANTIATE_TEST_SUITE_P(Both, TarWriterTest,
                         ::testing::Values(Compression::kGzip, Compression::kXz),
                         [](const auto& suite) {
                           return suite.param == Compression::kGzip ? "gzip" : "xz";
                         });

TEST_P(TarWriterTest, EntriesReadBackAsWritten) {
  const std::vector<Written> entries = {
      {"app", AE_IFDIR, 0755, 1'700'000'000, 0, ""},
      {"app/empty", AE_IFREG, 0600, 1'700'000'000, 0, ""},
      {"app/miner", AE_IFREG, 0755, 1'700'000'001, 0, "#!/bin/sh\n"},
      {"app/maps.bin", AE_IFREG, 0644, 0, 1000, pattern(300'000)},
      // Longer than a ustar header holds: a pax header carries the name.
      {"app/" + std::string(150, 'n') + "/" + std::string(150, 'm'), AE_IFREG, 0644, 5, 0, "x"},
  };
  const std::vector<Written> read = readArchive(writeArchive(entries, "package"));
  // Stops the test on a count mismatch, since the loop indexes both vectors with the same i.
  ASSERT_EQ(read.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // tar marks a directory's name with a trailing "/".
    EXPECT_EQ(read[i].name, entries[i].name + (entries[i].type == AE_IFDIR ? "/" : ""));
    EXPECT_EQ(read[i].type, entries[i].type) << entries[i].name;
    EXPECT_EQ(read[i].mode, entries[i].mode) << entries[i].name;
    EXPECT_EQ(read[i].mtime, entries[i].mtime) << entries[i].name;
    EXPECT_EQ(read[i].uid, entries[i].uid) << entries[i].name;
    // Comparing inside EXPECT_TRUE keeps a failure from printing up to 300,000 bytes of binary
    // content.
    EXPECT_TRUE(read[i].content == entries[i].content) << entries[i].name;
  }
}

TEST_P(TarWriterTest, SameEntriesGiveTheSameBytes) {
  const std::vector<Written> entries = {{"d", AE_IFDIR, 0755, 86'400, 0, ""},
                                        {"d/f", AE_IFREG, 0644, 86'400, 0, pattern(70'000)}};
  // The two packages also get different file names, so a name carried into the stream would break
  // the equality as well.
  const std::string first = writeArchive(entries, "first");
  ::sleep(1);  // a time of writing anywhere in the stream would now differ
  EXPECT_TRUE(first == writeArchive(entries, "second"));
  if (GetParam() == Compression::kGzip) {
    EXPECT_EQ(first.substr(4, 4), std::string(4, '\0'));  // the gzip header's MTIME field
  }
}

TEST_P(TarWriterTest, SourceOfAnotherSizeFails) {
  const std::string path = scratch_.path() + "/package";
  const UniqueFd file = createFile(path, 0644).value();
  TarWriter writer = TarWriter::open(file, path, GetParam()).value();
  const std::string source = scratch_.write("source", "12345");
  // The source holds 5 bytes, so 4 stands for a file that grew and 6 for one that shrank. It is
  // reopened each round to be read from its start, while the writer stays the same: the second
  // call must give its own message even after the first has failed.
  for (const std::uint64_t announced : {4u, 6u}) {
    const UniqueFd in = openForReading(source).value();
    const Status added = writer.addFile("f", EntryAttributes{0644, 0, 0, 0}, in, source, announced);
    ASSERT_FALSE(added.ok()) << announced;
    EXPECT_EQ(added.error().message, source + " changed while it was packed: " +
                                         std::to_string(announced) + " bytes expected");
  }
}

}  // namespace
}  // namespace velto
