/*
 * Builds small tar archives, runs extractTar on them and checks the status, the reported events
 * and the files left on disk. Most archives start as a list of Header values, which tarBytes
 * writes through libarchive and compressed wraps as gzip or xz; damaged or unusual ones are put
 * together from rawHeader, blocks and kEndOfArchive. ExtractFixture gives each test its own
 * scratch directory, with the package beside the target and not in it. Tests of TarExtractEach run
 * once per compression, those of TarExtract once.
 */
#include "archive/tar_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_reader.hpp"
#include "archive/entry_times.hpp"
#include "util/file_system.hpp"
#include "util/file_text.hpp"
#include "util/path_clean.hpp"

namespace velto {

// Names the parameter in test listings (ctest shows it) instead of its bytes.
void PrintTo(Compression compression, std::ostream* out) {
  *out << (compression == Compression::kGzip ? "gzip" : "xz");
}

namespace {

// ---- Fixture archives, written with libarchive's writing side ----

struct ArchiveWriteDeleter {
  // Freeing a writer also closes it if that has not happened; the helpers below close it
  // themselves first, so that a failing close is seen by check.
  void operator()(archive* handle) const { archive_write_free(handle); }
};
using ArchiveWrite = std::unique_ptr<archive, ArchiveWriteDeleter>;

struct EntryDeleter {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};
using Entry = std::unique_ptr<archive_entry, EntryDeleter>;

// The write callback of libarchive. client is the string handed to archive_write_open2, which must
// therefore live until the writer is closed; returning the full length says that every byte was
// taken.
la_ssize_t appendTo(archive*, void* client, const void* buffer, size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

enum class TarForm { kUstar, kPax, kGnu };

// One entry of a fixture archive. Owner defaults to the test's own, so that only the cases
// about ownership meet a chown that fails.
struct Header {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t mode = 0644;
  std::string content;
  // A fixed time, which OwnershipFailureWarnsAndGoesOn expects to find on the extracted files.
  std::optional<timespec> mtime = timespec{1234567890, 0};
  std::optional<timespec> atime;
  std::int64_t uid = ::geteuid();
  std::int64_t gid = ::getegid();
  std::string linkTarget;  // for AE_IFLNK
  // When set, the entry is written as a hard link to this name, whatever its type says.
  std::string hardLinkTo;
  // content still has its full length; what lies outside the runs is left out of the archive as
  // holes.
  std::vector<std::pair<std::int64_t, std::int64_t>> dataRuns;  // offset, length: sparse
};

Header entry(const std::string& name, mode_t type) {
  Header header;
  header.name = name;
  header.type = type;
  return header;
}

Header directory(const std::string& name, mode_t mode = 0755) {
  Header header = entry(name, AE_IFDIR);
  header.mode = mode;
  return header;
}

Header file(const std::string& name, const std::string& content, mode_t mode = 0644) {
  Header header = entry(name, AE_IFREG);
  header.content = content;
  header.mode = mode;
  return header;
}

Header symlink(const std::string& name, const std::string& target) {
  Header header = entry(name, AE_IFLNK);
  header.linkTarget = target;
  return header;
}

Header hardLink(const std::string& name, const std::string& target) {
  Header header = entry(name, AE_IFREG);
  header.hardLinkTo = target;
  return header;
}

// libarchive's codes grow more negative with severity, so a warning passes while ARCHIVE_FAILED
// and ARCHIVE_FATAL are recorded. ADD_FAILURE does not return from the caller, which lets helpers
// that return a value use this.
void check(int status, archive* handle) {
  if (status < ARCHIVE_WARN) ADD_FAILURE() << "libarchive: " << archive_error_string(handle);
}

void check(const Status& status) {
  if (!status) ADD_FAILURE() << status.error().message;
}

EntryTime entryTime(timespec time) {
  return {static_cast<std::int64_t>(time.tv_sec), static_cast<std::int32_t>(time.tv_nsec)};
}

// An uncompressed tar archive holding the entries, end-of-archive marker included.
std::string tarBytes(TarForm form, const std::vector<Header>& headers) {
  // Declared before the writer, so it is destroyed after it: the writer's callback appends to this
  // string through a pointer.
  std::string bytes;
  ArchiveWrite writer(archive_write_new());
  archive* handle = writer.get();
  check(form == TarForm::kUstar ? archive_write_set_format_ustar(handle)
        : form == TarForm::kPax ? archive_write_set_format_pax(handle)
                                : archive_write_set_format_gnutar(handle),
        handle);
  check(archive_write_open2(handle, &bytes, nullptr, appendTo, nullptr, nullptr), handle);
  for (const Header& header : headers) {
    Entry entry(archive_entry_new());
    archive_entry* e = entry.get();
    archive_entry_set_pathname(e, header.name.c_str());
    archive_entry_set_filetype(e, header.type);
    archive_entry_set_perm(e, header.mode);
    archive_entry_set_uid(e, header.uid);
    archive_entry_set_gid(e, header.gid);
    // Through our boundary: on a 32-bit device the library's time_t is not ours.
    if (header.mtime) check(setEntryModificationTime(e, entryTime(*header.mtime)));
    if (header.atime) check(setEntryAccessTime(e, entryTime(*header.atime)));
    if (!header.linkTarget.empty()) archive_entry_set_symlink(e, header.linkTarget.c_str());
    if (!header.hardLinkTo.empty()) archive_entry_set_hardlink(e, header.hardLinkTo.c_str());
    if (header.type == AE_IFCHR || header.type == AE_IFBLK) archive_entry_set_rdev(e, 0x0103);
    // A tar header states the size ahead of the data, so it must be known before
    // archive_write_header.
    archive_entry_set_size(e, static_cast<la_int64_t>(header.content.size()));
    for (const auto& [offset, length] : header.dataRuns) {  // within the size set before
      archive_entry_sparse_add_entry(e, offset, length);
    }
    check(archive_write_header(handle, e), handle);
    if (!header.content.empty()) {
      const la_ssize_t written =
          archive_write_data(handle, header.content.data(), header.content.size());
      EXPECT_EQ(written, static_cast<la_ssize_t>(header.content.size())) << header.name;
    }
  }
  // Closing writes the end-of-archive blocks into bytes. Left to the deleter, that would happen
  // only after the return value had been made.
  check(archive_write_close(handle), handle);
  return bytes;
}

// The bytes as one gzip member or one xz stream.
std::string compressed(Compression compression, const std::string& bytes) {
  std::string out;
  ArchiveWrite writer(archive_write_new());
  archive* handle = writer.get();
  // The raw format writes the data of its one entry with nothing around it, so the stream
  // decompresses to exactly the given bytes, tar headers and damage included.
  check(archive_write_set_format_raw(handle), handle);
  const bool gzip = compression == Compression::kGzip;
  check(gzip ? archive_write_add_filter_gzip(handle) : archive_write_add_filter_xz(handle), handle);
  // With no module named, the option goes to whichever filter was added, so one call serves gzip
  // and xz.
  check(archive_write_set_filter_option(handle, nullptr, "compression-level", "1"), handle);
  // No zero padding after the stream: the next one of a concatenation must follow directly.
  check(archive_write_set_bytes_in_last_block(handle, 1), handle);
  check(archive_write_open2(handle, &out, nullptr, appendTo, nullptr, nullptr), handle);
  Entry entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), "raw");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
  check(archive_write_header(handle, entry.get()), handle);
  if (!bytes.empty()) {
    EXPECT_EQ(archive_write_data(handle, bytes.data(), bytes.size()),
              static_cast<la_ssize_t>(bytes.size()));
  }
  check(archive_write_close(handle), handle);
  return out;
}

std::string compressedTar(Compression compression, const std::vector<Header>& headers,
                          TarForm form = TarForm::kPax) {
  return compressed(compression, tarBytes(form, headers));
}

// One hand-made tar header block, for fields the library's writer never sets. gnuMagic writes
// the old GNU magic "ustar  \0" instead of the POSIX one; realSize, when not negative, fills
// the old GNU "real size" field.
std::string rawHeader(const std::string& name, std::size_t size, char typeFlag, bool gnuMagic,
                      long long realSize = -1) {
  // A block of zero bytes, overwritten in place so that it stays 512 long. The name must fit the
  // 100 bytes in front of the mode field.
  std::string block(512, '\0');
  block.replace(0, name.size(), name);
  const auto octal = [&](std::size_t at, std::size_t width, long long value) {
    // One digit fewer than the width leaves the field's last byte as it was, a NUL for the fields
    // set before the check sum: size 14 becomes "00000000016" in 12 bytes.
    const std::string digits = fmt::format("{:0{}o}", value, width - 1);
    block.replace(at, digits.size(), digits);
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, static_cast<long long>(size));
  octal(136, 12, 1234567890);
  block[156] = typeFlag;
  // Both forms are eight bytes with a NUL inside, hence the explicit lengths. The POSIX literal is
  // in two pieces because "\000" in one would be read as a single octal escape, losing the two
  // version digits.
  block.replace(257, 8,
                gnuMagic ? std::string("ustar  \0", 8)
                         : std::string("ustar\0"
                                       "00",
                                       8));
  if (realSize >= 0) octal(483, 12, realSize);
  // The check sum is defined with its own eight bytes taken as blanks, and it covers the whole
  // block, so every other field must be set before this step.
  block.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  // Writes six digits and leaves two blanks behind them. Six are enough: the largest sum, 512 *
  // 255 = 130560, is 377000 in octal.
  octal(148, 7, sum);
  return block;
}

// Data padded to whole 512-byte blocks.
std::string blocks(const std::string& data) {
  // The outer remainder avoids a superfluous block: 5 bytes get 507 of padding, while 512 bytes or
  // none get nothing.
  return data + std::string((512 - data.size() % 512) % 512, '\0');
}

// A tar archive ends with two blocks of 512 zero bytes.
const std::string kEndOfArchive(1024, '\0');

// Bytes that tell their position: each 4-byte word holds its own index, so content written at
// a wrong offset, or twice, cannot pass.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Takes byte i % 4 of the word index i / 4, lowest byte first: bytes 4 to 7 are 1, 0, 0, 0,
    // and byte 1025 belongs to word 256 and is 1.
    bytes[i] = static_cast<char>(((i / 4) >> (8 * (i % 4))) & 0xff);
  }
  return bytes;
}

const char* compressionName(Compression compression) {
  return compression == Compression::kGzip ? "gzip" : "xz";
}

// The events an extraction reported, one line each.
class RecordedEvents final : public ExtractionEvents {
 public:
  // The wording of these lines is matched in full by fileReport, unsupportedReport and the
  // ownership test, so a change here must be made there too.
  void fileStarting(const std::string& path) override { lines.push_back("start " + path); }
  void fileExtracted(const std::string& path) override { lines.push_back("extracted " + path); }
  void entrySkipped(int typeFlag) override {
    lines.push_back("skipped " + std::to_string(typeFlag));
  }
  void ownerNotSet(const std::string& path, const Error& error) override {
    lines.push_back("owner not set " + path + ": " + error.message);
  }

  std::vector<std::string> lines;
};

// What an extraction reports for a regular file and for an unsupported entry.
std::vector<std::string> fileReport(Compression /*compression*/, const std::string& path) {
  // The order is part of the expectation: a file is announced before it is written and reported
  // again once it is done. Both compressions give the same lines.
  return {"start " + path, "extracted " + path};
}

std::string unsupportedReport(Compression /*compression*/, int typeFlag) {
  return "skipped " + std::to_string(typeFlag);
}

// A failed read is recorded and gives an empty text, so the calling test fails but can go on with
// its other checks.
std::string readFile(const std::string& path) {
  Result<std::string> content = readWholeFile(path);
  if (!content) {
    ADD_FAILURE() << content.error().message;
    return "";
  }
  return std::move(content).value();
}

bool exists(const std::string& path) {
  struct stat status {};
  // lstat does not follow links, so a symbolic link counts as existing even when it points
  // nowhere; a link created by mistake is thus noticed.
  return ::lstat(path.c_str(), &status) == 0;
}

struct stat statOf(const std::string& path) {
  struct stat status {};
  // Follows links; on failure the test is marked failed and the caller gets a zeroed structure.
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

struct Outcome {
  Status status;
  std::vector<std::string> lines;
};

// ---- The fixture: a scratch directory with an empty target directory in it ----

class ExtractFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "tar-extract-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the pattern is a writable string and
    // afterwards holds the real name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Expected paths are compared as text with those the extractor reports, which are cleaned; a
    // doubled '/' from the temporary directory's name would make them differ.
    scratch_ = cleanPath(pattern);
    target_ = scratch_ + "/target";
    ASSERT_EQ(::mkdir(target_.c_str(), 0755), 0);
    // The umask belongs to the whole process. Fixing it makes the expected modes independent of
    // the environment, and TearDown puts the old one back.
    savedUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(savedUmask_);
    // Passing an error code keeps remove_all from throwing, so leftovers in the scratch directory
    // do not turn a passed test into a failed one.
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  std::string writePackage(const std::string& bytes, const std::string& name = "package") {
    std::string path = scratch_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed when this statement ends and is
    // complete for the extractor. A second call with the same name replaces the content.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Runs the extractor on the package, recording what it reports.
  Outcome extract(Compression compression, const std::string& package) {
    RecordedEvents events;
    Status status = extractTar(package, target_, compression, events);
    return Outcome{status, std::move(events.lines)};
  }

  Outcome extractArchive(Compression compression, const std::vector<Header>& headers,
                         TarForm form = TarForm::kPax) {
    return extract(compression, writePackage(compressedTar(compression, headers, form)));
  }

  std::vector<std::string> targetListing() const {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::recursive_directory_iterator(target_)) {
      // Cutting off the target's own path leaves names that start with '/', such as "/dir/a.txt",
      // the form in which the tests list them.
      names.push_back(item.path().string().substr(target_.size()));
    }
    // Directory iteration has no fixed order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string scratch_;
  std::string target_;

 private:
  mode_t savedUmask_ = 0;
};

class TarExtractEach : public ExtractFixture, public ::testing::WithParamInterface<Compression> {
 protected:
  Compression compression() const { return GetParam(); }
};

// Runs each TEST_P once for gzip and once for xz, with the compression's name as the suffix of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Both, TarExtractEach,
                         ::testing::Values(Compression::kGzip, Compression::kXz),
                         [](const auto& suite) { return compressionName(suite.param); });

using TarExtract = ExtractFixture;

// ---- Cases that differ between the two extractors ----

TEST_P(TarExtractEach, EndOnlyArchiveGivesNothing) {
  // With no headers the writer produces nothing but the end of the archive, which must count as a
  // success without events or files.
  for (TarForm form : {TarForm::kUstar, TarForm::kPax, TarForm::kGnu}) {
    const Outcome outcome = extractArchive(compression(), {}, form);
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.error().message;
    EXPECT_TRUE(outcome.lines.empty());
  }
  EXPECT_TRUE(targetListing().empty());
}

TEST_P(TarExtractEach, DirectoryThenFileInEveryTarForm) {
  for (TarForm form : {TarForm::kUstar, TarForm::kPax, TarForm::kGnu}) {
    SCOPED_TRACE(static_cast<int>(form));
    // The forms share one target. A directory or file left by the previous round would keep its
    // mode, so the mode checks below would no longer test this round.
    std::filesystem::remove_all(target_ + "/dir");
    // The file's 04775 loses its set-user-ID bit, leaving 0775, and the umask 022 takes the
    // group's write bit, leaving 0755. The directory's 0750 has no bit that 022 would clear.
    const Outcome outcome = extractArchive(
        compression(), {directory("dir/", 0750), file("dir/a.txt", "alpha\n", 04775)}, form);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message;
    EXPECT_EQ(outcome.lines, fileReport(compression(), target_ + "/dir/a.txt"));
    EXPECT_EQ(statOf(target_ + "/dir").st_mode & 07777, 0750u);
    EXPECT_EQ(readFile(target_ + "/dir/a.txt"), "alpha\n");
    // Only the permission bits, and the umask (022) applies.
    EXPECT_EQ(statOf(target_ + "/dir/a.txt").st_mode & 07777, 0755u);
  }
}

TEST_P(TarExtractEach, OtherEntryTypesAreReportedAndSkipped) {
  // Refusal applies to files and directories only: the last link is reported as unsupported.
  const Outcome outcome = extractArchive(
      compression(), {file("a.txt", "a"), symlink("link", "a.txt"), hardLink("hard", "a.txt"),
                      entry("fifo", AE_IFIFO), entry("chr", AE_IFCHR), entry("blk", AE_IFBLK),
                      symlink("../outside-link", "/"), file("after.txt", "b")});

  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message;
  std::vector<std::string> expected = fileReport(compression(), target_ + "/a.txt");
  // The type flags are reported as character codes, in archive order: '2' symbolic link, '1' hard
  // link, '6' fifo, '3' character device, '4' block device, and '2' again for the last link.
  for (int flag : {50, 49, 54, 51, 52, 50}) {
    expected.push_back(unsupportedReport(compression(), flag));
  }
  for (const std::string& line : fileReport(compression(), target_ + "/after.txt")) {
    expected.push_back(line);
  }
  EXPECT_EQ(outcome.lines, expected);
  EXPECT_EQ(targetListing(), (std::vector<std::string>{"/a.txt", "/after.txt"}));
  // A link count of 1 shows that the hard link entry left no second name for this file, even
  // outside the listing.
  EXPECT_EQ(statOf(target_ + "/a.txt").st_nlink, 1u);
  EXPECT_FALSE(exists(scratch_ + "/outside-link"));
}

TEST_P(TarExtractEach, OtherCompressionOrNoneIsRefusedBeforeAnythingIsCreated) {
  const Compression other =
      compression() == Compression::kGzip ? Compression::kXz : Compression::kGzip;
  const std::string tar = tarBytes(TarForm::kPax, {file("a.txt", "a")});
  // Byte 3 of a gzip header is its flag byte, after two magic bytes and the method; byte 8 of an
  // xz stream follows six magic bytes and two of flags. In both the magic stays intact, so this
  // case needs more than a look at the first bytes to be refused.
  std::string brokenHeader = compressed(compression(), tar);
  // gzip: a reserved flag bit; xz: the check sum over the stream flags.
  brokenHeader[compression() == Compression::kGzip ? 3 : 8] ^= 0x20;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain text", "this is not compressed\n"},
      {"empty file", ""},
      {"uncompressed tar", tar},
      {"other compression", compressed(other, tar)},
      {"broken header", brokenHeader},
  };
  // The message names the compression that was asked for, not the one found in the file, so one
  // prefix serves all cases.
  const std::string prefix =
      std::string("error creating ") + compressionName(compression()) + " reader: ";
  for (const Case& c : cases) {
    const Outcome outcome = extract(compression(), writePackage(c.bytes));
    ASSERT_FALSE(outcome.status.ok()) << c.name;
    EXPECT_TRUE(outcome.status.error().message.starts_with(prefix))
        << c.name << ": " << outcome.status.error().message;
    EXPECT_TRUE(outcome.lines.empty()) << c.name;
  }
  EXPECT_TRUE(targetListing().empty());
}

TEST_P(TarExtractEach, DamagedArchiveStopsWithTheStepThatFailed) {
  const std::string content = patterned(1 << 20);
  // With a single entry of 1 MiB, half of the compressed bytes end well inside the content, after
  // the header has been read.
  const std::string whole = compressedTar(compression(), {file("big.bin", content)});

  // In ustar form each of these entries is one header block and one content block, so the second
  // header starts at 2 * 512 = 1024, and its check sum lies 148 bytes further on.
  std::string tar = tarBytes(TarForm::kUstar, {file("a.txt", "a"), file("b.txt", "b")});
  tar[1024 + 148] ^= 0x01;  // the second header's check sum
  struct Case {
    const char* name;
    std::string package;
    const char* prefix;
    const char* partFile;  // left partly written
  };
  const Case cases[] = {
      {"cut off inside content", whole.substr(0, whole.size() / 2),
       "error writing file: ", "/big.bin"},
      {"damaged second header", compressed(compression(), tar),
       "error reading tar archive: ", nullptr},
  };
  for (const Case& c : cases) {
    // The cases share one target, so what the last one left must go before this one is judged.
    std::filesystem::remove_all(target_);
    std::filesystem::create_directory(target_);
    const Outcome outcome = extract(compression(), writePackage(c.package));
    ASSERT_FALSE(outcome.status.ok()) << c.name;
    EXPECT_TRUE(outcome.status.error().message.starts_with(c.prefix))
        << c.name << ": " << outcome.status.error().message;
    if (c.partFile != nullptr) {
      // What was decoded before the cut stays on disk and must be a true beginning of the content:
      // not empty, shorter than the whole, and equal byte for byte.
      const std::string part = readFile(target_ + c.partFile);
      EXPECT_GT(part.size(), 0u) << c.name;
      EXPECT_LT(part.size(), content.size()) << c.name;
      EXPECT_EQ(part, content.substr(0, part.size())) << c.name;
    } else {
      // The entry in front of the damage was finished and stays; the one whose header is damaged
      // was never begun.
      EXPECT_EQ(readFile(target_ + "/a.txt"), "a") << c.name;
      EXPECT_FALSE(exists(target_ + "/b.txt")) << c.name;
    }
  }
}

TEST_P(TarExtractEach, LargeFileInOneOrTwoConcatenatedStreams) {
  // The 77 extra bytes make the content end in the middle of a 512-byte block, so padding written
  // as content would show.
  const std::string content = patterned((3 << 20) + 77);
  const std::string tar = tarBytes(TarForm::kPax, {file("big.bin", content)});
  // The 13 also keeps the cut off a block boundary, so a block begun in the first stream has to be
  // completed from the second.
  const std::size_t cut = tar.size() / 2 + 13;  // inside the file's content
  struct Case {
    const char* name;
    std::string package;
  };
  const Case cases[] = {
      {"one stream", compressed(compression(), tar)},
      {"two streams",
       compressed(compression(), tar.substr(0, cut)) + compressed(compression(), tar.substr(cut))},
  };
  for (const Case& c : cases) {
    const Outcome outcome = extract(compression(), writePackage(c.package));
    ASSERT_TRUE(outcome.status.ok()) << c.name << ": " << outcome.status.error().message;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary content.
    EXPECT_TRUE(readFile(target_ + "/big.bin") == content) << c.name;
  }
}

// ---- Cases the two extractors share ----

TEST_F(TarExtract, FileWithoutItsDirectoryStopsTheWalk) {
  // A file entry does not get its missing directory made, unlike a directory entry, whose parents
  // are created. b.txt could be written, but the walk has already ended at the error.
  const Outcome outcome =
      extractArchive(Compression::kGzip, {file("dir/a.txt", "a"), file("b.txt", "b")});
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().message,
            "error creating file: open " + target_ + "/dir/a.txt: No such file or directory");
  EXPECT_TRUE(targetListing().empty());
}

TEST_F(TarExtract, DirectoryEntries) {
  // 0700 differs from the 0755 in the header, so an extractor that changed the mode of an existing
  // directory would be caught.
  ASSERT_EQ(::mkdir((target_ + "/kept").c_str(), 0700), 0);
  std::ofstream(target_ + "/blocker") << "x";
  const Outcome made =
      extractArchive(Compression::kGzip, {directory("kept/", 0755), directory("a/b/c/", 0750)});
  ASSERT_TRUE(made.status.ok()) << made.status.error().message;
  EXPECT_TRUE(made.lines.empty());
  EXPECT_EQ(statOf(target_ + "/kept").st_mode & 07777, 0700u) << "an existing one is untouched";
  // "a" and "a/b" have no entries of their own; they are made as parents of "a/b/c" and take its
  // mode, 0750.
  for (const char* dir : {"/a", "/a/b", "/a/b/c"}) {
    EXPECT_EQ(statOf(target_ + dir).st_mode & 07777, 0750u) << dir;
  }

  // mkdir says "File exists" for a plain file as well, so an existing path may be accepted only if
  // it is a directory. The error names the blocking parent and not the full entry.
  const Outcome blocked = extractArchive(Compression::kGzip, {directory("blocker/sub/")});
  ASSERT_FALSE(blocked.status.ok());
  EXPECT_EQ(blocked.status.error().message,
            "error creating directory: mkdir " + target_ + "/blocker: File exists");
}

TEST_F(TarExtract, ExistingLongerFileIsReplacedAndKeepsItsMode) {
  const std::string path = target_ + "/a.txt";
  // The old content is longer on purpose: if the file were opened without being emptied, its tail
  // would follow "new\n".
  std::ofstream(path) << "an existing content, much longer than the new one\n";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const Outcome outcome = extractArchive(Compression::kXz, {file("a.txt", "new\n", 0755)});
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message;
  EXPECT_EQ(readFile(path), "new\n");
  // The mode given to open counts only when the file is created, so the header's 0755 has no
  // effect here.
  EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
}

TEST_F(TarExtract, TimesFromTheHeaderAndOnlyThoseItCarries) {
  // Three different times tell where a result came from: before is what the file already had, and
  // the fractions in the other two show whether parts of a second survive.
  const timespec before{1000000000, 0};
  const timespec mtime{1234567890, 500000000};
  const timespec atime{1300000000, 250000000};
  struct Case {
    const char* name;
    TarForm form;
    std::optional<timespec> atime;  // in the header
    timespec expectedAtime;
    timespec expectedMtime;
  };
  const Case cases[] = {
      // USTAR and GNU headers carry whole seconds and, as written here, no access time.
      {"ustar", TarForm::kUstar, std::nullopt, before, {mtime.tv_sec, 0}},
      {"gnu", TarForm::kGnu, std::nullopt, before, {mtime.tv_sec, 0}},
      {"pax", TarForm::kPax, atime, atime, mtime},
  };
  const std::string path = target_ + "/a.txt";
  for (const Case& c : cases) {
    std::ofstream(path) << "old";
    // utimensat takes the access time first, then the modification time. With both set to a known
    // old value, an access time that the header does not carry can be seen to stay as it was.
    const timespec old[2] = {before, before};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    Header header = file("a.txt", "new");
    header.mtime = mtime;
    header.atime = c.atime;
    const Outcome outcome = extractArchive(Compression::kGzip, {header}, c.form);
    ASSERT_TRUE(outcome.status.ok()) << c.name << ": " << outcome.status.error().message;
    // Taken before anything reads the file, since a read could move the access time that is
    // checked next.
    const struct stat status = statOf(path);
    EXPECT_EQ(status.st_atim.tv_sec, c.expectedAtime.tv_sec) << c.name;
    EXPECT_EQ(status.st_atim.tv_nsec, c.expectedAtime.tv_nsec) << c.name;
    EXPECT_EQ(status.st_mtim.tv_sec, c.expectedMtime.tv_sec) << c.name;
    EXPECT_EQ(status.st_mtim.tv_nsec, c.expectedMtime.tv_nsec) << c.name;
  }
}

TEST_F(TarExtract, OwnerFromTheHeaderWhenPrivileged) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  Header header = file("a.txt", "a");
  // Two different numbers, so that a user and a group taken in the wrong order would show.
  header.uid = 1234;
  header.gid = 5678;
  const Outcome outcome = extractArchive(Compression::kXz, {header});
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message;
  EXPECT_EQ(outcome.lines, fileReport(Compression::kXz, target_ + "/a.txt"));
  EXPECT_EQ(statOf(target_ + "/a.txt").st_uid, 1234u);
  EXPECT_EQ(statOf(target_ + "/a.txt").st_gid, 5678u);
}

// Without the privilege to give files away, each file is still written and timed, one warning
// per file goes to standard output, and the extraction succeeds. Run in a child process that,
// when the tests run as root, first drops to an unprivileged user.
TEST_F(TarExtract, OwnershipFailureWarnsAndGoesOn) {
  constexpr uid_t kNobody = 65534;
  Header a = file("a.txt", "a");
  Header b = file("b.txt", "b");
  // An unprivileged process may not give a file to root, so the chown fails for both files. One
  // failure alone would not show that the walk goes on after it.
  a.uid = b.uid = 0;
  a.gid = b.gid = 0;
  const std::string package = writePackage(compressedTar(Compression::kGzip, {a, b}));
  const bool root = ::geteuid() == 0;
  if (root) {
    // mkdtemp creates the directory for its owner alone. The unprivileged child must be able to
    // pass through it to the package, and must own the target to create files there.
    ASSERT_EQ(::chmod(scratch_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(target_.c_str(), kNobody, kNobody), 0);
  }

  std::array<int, 2> pipeEnds{};
  ASSERT_EQ(::pipe(pipeEnds.data()), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child works on a copy of the test process, so it ends with _exit: a normal return would
  // run the rest of the tests and the fixture's clean-up a second time.
  if (child == 0) {
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    // The order matters: the groups and the group ID can be changed only while the process is
    // still root, so setuid comes last.
    if (root &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      (void)writeAll(STDOUT_FILENO, "could not drop privileges\n");
      ::_exit(2);
    }
    RecordedEvents events;
    const Status status = extractTar(package, target_, Compression::kGzip, events);
    std::string report;
    for (const std::string& line : events.lines) report += line + "\n";
    if (!status) report += status.error().message + "\n";
    (void)writeAll(STDOUT_FILENO, report);
    ::_exit(status ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  // The parent's copy of the write end is closed by now; while it stayed open, the loop below
  // would never see the end of the pipe.
  std::string output;
  std::array<char, 4096> buffer{};
  for (ssize_t got; (got = ::read(pipeEnds[0], buffer.data(), buffer.size())) > 0;) {
    output.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);
  // Waiting comes after reading to the end: a child whose report filled the pipe would block in
  // its write, and the parent would wait for it forever.
  int waitStatus = 0;
  ASSERT_EQ(::waitpid(child, &waitStatus, 0), child);
  ASSERT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) << output;

  std::vector<std::string> expected;
  for (const char* name : {"/a.txt", "/b.txt"}) {
    const std::string path = target_ + name;
    expected.push_back("start " + path);
    expected.push_back("owner not set " + path + ": chown " + path + ": Operation not permitted");
    expected.push_back("extracted " + path);
    // The header's time is there although the chown failed, so that failure does not skip the
    // later steps.
    EXPECT_EQ(statOf(path).st_mtim.tv_sec, 1234567890) << name;
  }
  std::vector<std::string> lines;
  // Expects each line to end with a line break, as the child writes them, and leaves the break out
  // of the stored line.
  for (std::size_t start = 0, end; start < output.size(); start = end + 1) {
    end = output.find('\n', start);
    lines.push_back(output.substr(start, end - start));
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(readFile(target_ + "/b.txt"), "b");
}

TEST_F(TarExtract, NamesLeavingTheTargetAreRefused) {
  struct Case {
    const char* name;
    Header header;
  };
  // The second name looks as if it went into a directory, but "a/.." cancels out and
  // "../escape.txt" remains, so a check of the first element alone would miss it.
  const Case cases[] = {
      {"parent file", file("../escape.txt", "x")},
      {"parent file behind a directory", file("a/../../escape.txt", "x")},
      {"parent directory", directory("../escape/")},
  };
  for (const Case& c : cases) {
    // after.txt is harmless; its absence afterwards shows that a refused entry ends the whole
    // extraction.
    const Outcome outcome = extractArchive(Compression::kGzip, {c.header, file("after.txt", "")});
    ASSERT_FALSE(outcome.status.ok()) << c.name;
    EXPECT_EQ(outcome.status.error().message,
              "refusing entry " + c.header.name + ": its path leaves the target directory");
    EXPECT_TRUE(outcome.lines.empty()) << c.name;
  }
  // The target lies directly in the scratch directory, so this is where "../escape.txt" would have
  // landed.
  EXPECT_FALSE(exists(scratch_ + "/escape.txt"));
  EXPECT_FALSE(exists(scratch_ + "/escape"));
  EXPECT_TRUE(targetListing().empty());
}

// A rooted name lands below the target. The name used is the scratch directory's own, so a
// faulty extractor would write there and not into the system's directories.
TEST_F(TarExtract, RootedNameLandsBelowTheTarget) {
  const std::string rooted = scratch_ + "/outside";
  // The directory entry has to come first, since a file entry does not create its parents; it
  // makes the whole chain of directories below the target.
  const Outcome outcome =
      extractArchive(Compression::kGzip, {directory(rooted + "/"), file(rooted + "/x", "x")});
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message;
  EXPECT_EQ(readFile(target_ + rooted + "/x"), "x");
  EXPECT_FALSE(exists(rooted));
}

// Some writers leave digits in the old GNU "real size" field of a plain entry; only a sparse
// entry may grow past its data, so the file holds exactly its 14 bytes.
TEST_P(TarExtractEach, StaleRealSizeDoesNotPadAPlainFile) {
  const std::string content = "fourteen bytes";
  // The header states 14 bytes of data but 2176 as the real size; an extractor that believed the
  // latter would extend the file with zeros to 2176 bytes.
  const std::string tar =
      rawHeader("real.txt", content.size(), '0', true, 2176) + blocks(content) + kEndOfArchive;
  const Outcome outcome = extract(compression(), writePackage(compressed(compression(), tar)));
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message;
  EXPECT_EQ(readFile(target_ + "/real.txt"), content);
}

// A malformed extended header leaves the reader guessing at the entry's name: the archive is
// damaged, and nothing of that entry is written.
TEST_P(TarExtractEach, MalformedExtendedHeaderIsADamagedArchive) {
  // The first record claims 17 bytes but has 16: two digits, a blank, "path=" and the eight of
  // "evil.txt". The missing line break would be the 17th.
  const struct {
    const char* name;
    std::string records;
  } cases[] = {
      {"record without its newline", "17 path=evil.txt"},
      {"record without '='", "13 pathevil.x\n"},
      {"length that does not match", "99 path=evil.txt\n"},
      {"length not followed by a blank", "17_path=evil.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tar = rawHeader("PaxHeader", c.records.size(), 'x', false) +
                            blocks(c.records) + rawHeader("good.txt", 5, '0', false) +
                            blocks("hello") + kEndOfArchive;
    const Outcome outcome = extract(compression(), writePackage(compressed(compression(), tar)));
    ASSERT_FALSE(outcome.status.ok());
    // libarchive words a length that is not decimal in the plural ("attributes").
    const std::string& message = outcome.status.error().message;
    EXPECT_TRUE(message.starts_with(
        "error reading tar archive: damaged header: Ignoring malformed pax extended attribute"))
        << message;
    EXPECT_TRUE(targetListing().empty());
  }
}

// One pax record "<length> <key>=<value>\n", its length counting the whole record.
std::string paxRecord(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it starts from one digit and grows until it fits. For
  // path=a.txt the body has 12 bytes: 13 fails, as two digits make 14, and 14 then fits, giving
  // "14 path=a.txt\n".
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

std::string paxHeader(const std::string& records, char type = 'x') {
  return rawHeader("PaxHeader", records.size(), type, false) + blocks(records);
}

// The error with which libarchive itself stops at a second extended header before one entry,
// as its tar reader does from 3.7 on (Debian 13: "Redundant 'x' header"); nothing when it
// reads on.
std::optional<std::string> libraryRefusalOfRepeatedExtendedHeaders() {
  const std::string records = paxRecord("path", "a.txt");
  // The smallest archive that shows the behaviour: two well-formed extended headers with the same
  // records, so that their repetition is the only thing to object to.
  const std::string tar =
      paxHeader(records) + paxHeader(records) + rawHeader("b.txt", 0, '0', false) + kEndOfArchive;
  ArchiveRead reader(archive_read_new());
  archive_read_support_format_tar(reader.get());
  archive_read_open_memory(reader.get(), tar.data(), tar.size());
  archive_entry* entry = nullptr;
  // A warning still counts as reading on; only a worse status is a refusal. The entry belongs to
  // the reader and is not freed here.
  if (archive_read_next_header(reader.get(), &entry) >= ARCHIVE_WARN) return std::nullopt;
  const char* text = archive_error_string(reader.get());
  return std::string(text != nullptr ? text : "");
}

// Several extended headers before one entry: the last one holds, as other tar readers take it,
// so the entry lands under the last header's name with its time. A malformed record in any of
// them still makes the archive damaged. A libarchive that refuses the repeated header itself
// leaves such an archive refused, with its reason, and nothing of it written.
TEST_P(TarExtractEach, SeveralExtendedHeadersBeforeOneEntryTheLastHolds) {
  // Asked of the library at run time, so that the expectations below follow the libarchive the
  // test is linked with.
  const std::optional<std::string> libraryRefusal = libraryRefusalOfRepeatedExtendedHeaders();
  // The two headers differ in both name and time, so a mixture of them would show as well as the
  // use of the wrong one.
  const std::string first = paxRecord("path", "first.txt") + paxRecord("mtime", "1000");
  const std::string last = paxRecord("path", "last.txt") + paxRecord("mtime", "2000");
  const std::string malformed = "17 path=evil.txt";
  const struct {
    const char* name;
    std::string headers;
    bool damaged;
  } cases[] = {
      {"two", paxHeader(first) + paxHeader(last), false},
      {"three", paxHeader(first) + paxHeader(paxRecord("path", "middle.txt")) + paxHeader(last),
       false},
      {"a global header between",
       paxHeader(first) + paxHeader(paxRecord("comment", "g"), 'g') + paxHeader(last), false},
      {"a malformed one before", paxHeader(malformed) + paxHeader(last), true},
      {"a malformed one last", paxHeader(first) + paxHeader(malformed), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(target_);
    ASSERT_EQ(::mkdir(target_.c_str(), 0755), 0);
    const std::string archive = c.headers + rawHeader("ustar.txt", 5, '0', false) +
                                blocks("hello") + rawHeader("after.txt", 5, '0', false) +
                                blocks("after") + kEndOfArchive;
    const Outcome outcome =
        extract(compression(), writePackage(compressed(compression(), archive)));
    if (c.damaged || libraryRefusal) {
      ASSERT_FALSE(outcome.status.ok());
      const std::string& message = outcome.status.error().message;
      // The exact reason is checked only where one cause is possible. When the library refuses
      // repeated headers and a record is malformed too, either may be met first, so only the
      // failure and the empty target are required.
      if (!libraryRefusal) {
        EXPECT_TRUE(message.starts_with(
            "error reading tar archive: damaged header: Ignoring malformed pax extended attribute"))
            << message;
      } else if (!c.damaged) {
        EXPECT_EQ(message, "error reading tar archive: " + *libraryRefusal);
      }
      EXPECT_TRUE(targetListing().empty());
      continue;
    }
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message;
    // "ustar.txt", the name in the entry's own header, must not appear, as the extended one
    // replaces it. after.txt keeps its own name, so the extended headers do not carry over to the
    // next entry.
    EXPECT_EQ(targetListing(), (std::vector<std::string>{"/after.txt", "/last.txt"}));
    EXPECT_EQ(readFile(target_ + "/last.txt"), "hello");
    EXPECT_EQ(statOf(target_ + "/last.txt").st_mtime, 2000);
  }
}

// The headers of each entry are read back from the decompressed stream in turn, so a later
// entry's run of extended headers must be found where it stands, after the earlier ones.
TEST_P(TarExtractEach, EachEntryMayHaveSeveralExtendedHeaders) {
  if (libraryRefusalOfRepeatedExtendedHeaders()) GTEST_SKIP() << "libarchive refuses them";
  std::string archive;
  for (const std::string name : {"one.txt", "two.txt", "three.txt"}) {
    // The first header of each pair holds a wrong name, so missing the second for any entry shows
    // in the listing. The content is cut to five bytes to match the size in the header: "one.t",
    // "two.t" and "three".
    archive += paxHeader(paxRecord("path", "wrong-" + name)) + paxHeader(paxRecord("path", name)) +
               rawHeader("ustar.txt", 5, '0', false) + blocks(name.substr(0, 5));
  }
  const Outcome outcome =
      extract(compression(), writePackage(compressed(compression(), archive + kEndOfArchive)));
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message;
  EXPECT_EQ(targetListing(), (std::vector<std::string>{"/one.txt", "/three.txt", "/two.txt"}));
  EXPECT_EQ(readFile(target_ + "/three.txt"), "three");
}

TEST_F(TarExtract, SparseFileHasItsDataAtTheirOffsetsAndItsFullSize) {
  constexpr std::size_t kSize = 3 << 20;
  constexpr std::size_t kDataAt = 1 << 20;
  const std::string data = patterned(8192);
  std::string content(kSize, '\0');
  content.replace(kDataAt, data.size(), data);
  // The full 3 MiB are given to the writer, with the one data run marked: 8 KiB at 1 MiB, with a
  // hole before and after it.
  Header header = file("sparse.bin", content);
  header.dataRuns = {{static_cast<std::int64_t>(kDataAt), static_cast<std::int64_t>(data.size())}};
  const std::string tar = tarBytes(TarForm::kPax, {header});
  // Without this check a writer that stored the zeros as data would let the test pass with no
  // sparse entry in it at all.
  ASSERT_LT(tar.size(), kSize / 10) << "the fixture must hold the holes as holes";

  const Outcome outcome =
      extract(Compression::kGzip, writePackage(compressed(Compression::kGzip, tar)));
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message;
  // No data follows the last hole, from 1 MiB + 8 KiB to 3 MiB, so the file reaches this size only
  // if the extractor sets the length itself.
  EXPECT_EQ(statOf(target_ + "/sparse.bin").st_size, static_cast<off_t>(kSize));
  EXPECT_TRUE(readFile(target_ + "/sparse.bin") == content);
}

TEST_F(TarExtract, MissingArchiveFile) {
  const std::string missing = scratch_ + "/missing.tar.gz";
  for (Compression compression : {Compression::kGzip, Compression::kXz}) {
    const Outcome outcome = extract(compression, missing);
    ASSERT_FALSE(outcome.status.ok());
    // The file is opened before any decompression starts, so the message is the same for both
    // compressions and differs from the one for unreadable content.
    EXPECT_EQ(outcome.status.error().message,
              "error opening file: open " + missing + ": No such file or directory");
  }
}

}  // namespace
}  // namespace velto
