// The package extraction: extractTar of a tar.gz or tar.xz (chosen by the input's first byte:
// 0xFD, the first byte of xz's magic, for xz, anything else for gzip) into a fresh directory.
//
// Checked on every input, whatever the outcome:
// - nothing appears beside the extraction directory or above it in the scratch tree;
// - inside it only directories and regular files, none with a set-user-ID, set-group-ID or
//   sticky bit;
// - each file written and reported complete holds what libarchive itself reads for its entry
//   (the last entry of that path wins): the data blocks at their offsets, and exactly the
//   length of the data, except that a sparse entry reaches its stated size;
// - the files reported follow the archive's regular-file entries in order, and a successful
//   extraction reports them all;
// - a successful extraction met no malformed pax extended header (records checked here by
//   hand from the decompressed stream), since such an archive is damaged.
//
// A custom mutator decompresses the input, mutates the tar stream and compresses it again, so
// that the fuzzer works on tar headers rather than on compressed bytes; now and then it mutates
// the compressed bytes as they are.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/archive_reader.hpp"
#include "archive/tar_extract.hpp"
#include "fuzz_support.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace velto {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxTarForMutation = 64 * 1024;  // decompressed size the mutator works on
constexpr std::size_t kMaxTarForPaxCheck = 16 << 20;
constexpr std::int64_t kMaxWholeCompare = 16 << 20;  // larger files are compared block by block

Compression compressionOf(std::string_view input) {
  return !input.empty() && static_cast<unsigned char>(input.front()) == 0xFD ? Compression::kXz
                                                                             : Compression::kGzip;
}

int filterCode(Compression compression) {
  return compression == Compression::kGzip ? ARCHIVE_FILTER_GZIP : ARCHIVE_FILTER_XZ;
}

// ---- Compressed streams, through libarchive's raw format ----

// The decompressed bytes, up to limit; nothing when the stream is broken.
std::optional<std::string> decompress(std::string_view input, Compression compression,
                                      std::size_t limit) {
  ArchiveRead handle(archive_read_new());
  archive* a = handle.get();
  if (archive_read_append_filter(a, filterCode(compression)) != ARCHIVE_OK ||
      archive_read_support_format_raw(a) != ARCHIVE_OK ||
      archive_read_open_memory(a, input.data(), input.size()) != ARCHIVE_OK) {
    return std::nullopt;
  }
  archive_entry* entry = nullptr;
  if (archive_read_next_header(a, &entry) != ARCHIVE_OK) return std::nullopt;
  std::string out;
  char buffer[16 * 1024];
  for (;;) {
    const la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
    if (got < 0) return std::nullopt;
    if (got == 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
    if (out.size() > limit) return std::nullopt;
  }
}

struct ArchiveWriteDeleter {
  void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryDeleter {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// The bytes compressed as named, or nothing when they do not fit in maxSize.
std::optional<std::string> compress(std::string_view bytes, Compression compression,
                                    std::size_t maxSize) {
  std::unique_ptr<archive, ArchiveWriteDeleter> handle(archive_write_new());
  archive* a = handle.get();
  std::string out(maxSize, '\0');
  std::size_t used = 0;
  const int filter = compression == Compression::kGzip ? archive_write_add_filter_gzip(a)
                                                       : archive_write_add_filter_xz(a);
  if (filter != ARCHIVE_OK || archive_write_set_format_raw(a) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK) {
    return std::nullopt;
  }
  // The quickest level: the mutator compresses once per mutation.
  if (compression == Compression::kXz) {
    archive_write_set_filter_option(a, "xz", "compression-level", "0");
  }
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) {
    return std::nullopt;
  }
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), "data");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK ||
      archive_write_data(a, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()) ||
      archive_write_close(a) != ARCHIVE_OK) {
    return std::nullopt;
  }
  out.resize(used);
  return out;
}

// ---- What libarchive reads, the reference ----

enum class Kind { kDirectory, kRegularFile, kOther };

struct ReferenceEntry {
  Kind kind = Kind::kOther;
  std::vector<std::pair<std::int64_t, std::string>> blocks;  // offset, bytes
  std::int64_t size = 0;  // the file's length: end of its data, or a sparse entry's size
  bool complete = true;   // false when reading the content failed, which ends the archive
};

// The archive's entries as libarchive reads them, with the same decompressor and format, up to
// the first error; a header with a warning is read on (the extraction stops at most of them,
// so what it wrote is a prefix of this).
std::vector<ReferenceEntry> readReference(const std::string& path, Compression compression) {
  std::vector<ReferenceEntry> entries;
  ArchiveRead handle(archive_read_new());
  archive* a = handle.get();
  if (archive_read_append_filter(a, filterCode(compression)) != ARCHIVE_OK ||
      archive_read_support_format_tar(a) != ARCHIVE_OK ||
      archive_read_open_filename(a, path.c_str(), 10240) < ARCHIVE_WARN) {
    return entries;
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return entries;
    ReferenceEntry reference;
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr) {
      reference.kind = Kind::kOther;
    } else if (type == AE_IFDIR) {
      reference.kind = Kind::kDirectory;
    } else if (type == AE_IFREG) {
      reference.kind = Kind::kRegularFile;
    }
    if (reference.kind == Kind::kRegularFile) {
      std::int64_t end = 0;
      for (;;) {
        const void* data = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(a, &data, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) {
          reference.complete = false;
          entries.push_back(std::move(reference));
          return entries;
        }
        reference.blocks.emplace_back(offset, std::string(static_cast<const char*>(data), size));
        end = std::max(end, offset + static_cast<std::int64_t>(size));
      }
      reference.size = archive_entry_sparse_count(entry) > 0
                           ? std::max(end, std::int64_t{archive_entry_size(entry)})
                           : end;
    }
    entries.push_back(std::move(reference));
  }
}

// ---- Malformed pax extended headers, found by hand ----

std::optional<std::uint64_t> headerNumber(const unsigned char* field, std::size_t length) {
  if ((field[0] & 0x80) != 0) {  // base-256, as GNU tar writes large values
    if (field[0] != 0x80) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < length; ++i) {
      if (value >> 56 != 0) return std::nullopt;
      value = (value << 8) | field[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < length && (field[i] == ' ' || field[i] == '\0')) ++i;
  std::uint64_t value = 0;
  for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i)
    value = value * 8 + (field[i] - '0');
  return value;
}

bool checksumMatches(const unsigned char* header) {
  const std::optional<std::uint64_t> stored = headerNumber(header + 148, 8);
  if (!stored) return false;
  std::uint64_t unsignedSum = 0;
  std::int64_t signedSum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    const unsigned char byte = i >= 148 && i < 156 ? ' ' : header[i];
    unsignedSum += byte;
    signedSum += static_cast<signed char>(byte);
  }
  return *stored == unsignedSum || static_cast<std::int64_t>(*stored) == signedSum;
}

// Whether the records of an extended header break its form "<length> <key>=<value>\n", where
// length counts the whole record: a length that is not decimal or not followed by a blank, a
// record that runs past the header or does not end in a line break, or one without "=".
bool isMalformedPax(std::string_view records) {
  while (!records.empty()) {
    std::size_t digits = 0;
    std::uint64_t length = 0;
    while (digits < records.size() && records[digits] >= '0' && records[digits] <= '9') {
      length = length * 10 + static_cast<std::uint64_t>(records[digits] - '0');
      if (length > records.size()) return true;
      ++digits;
    }
    if (digits == 0 || digits >= records.size() || records[digits] != ' ') return true;
    if (length <= digits + 1 || length > records.size() || records[length - 1] != '\n') {
      return true;
    }
    const std::string_view body = records.substr(digits + 1, length - digits - 2);
    const std::size_t equals = body.find('=');
    if (equals == std::string_view::npos || equals == 0) return true;
    records.remove_prefix(length);
  }
  return false;
}

// Whether the tar stream holds a per-entry extended header ('x') that is malformed, before its
// end; a stream that cannot be walked counts as not having one.
bool hasMalformedPaxHeader(std::string_view tar) {
  std::size_t position = 0;
  while (position + 512 <= tar.size()) {
    const auto* header = reinterpret_cast<const unsigned char*>(tar.data() + position);
    if (std::all_of(header, header + 512, [](unsigned char b) { return b == 0; })) return false;
    if (!checksumMatches(header)) return false;
    const std::optional<std::uint64_t> size = headerNumber(header + 124, 12);
    if (!size || *size > tar.size()) return false;
    const char type = static_cast<char>(header[156]);
    position += 512;
    if (type == 'S' && header[482] != 0) {  // old GNU sparse map continued in extra blocks
      for (;;) {
        if (position + 512 > tar.size()) return false;
        const bool more = tar[position + 504] != 0;
        position += 512;
        if (!more) break;
      }
    }
    if (position + *size > tar.size()) return false;
    if (type == 'x' && isMalformedPax(tar.substr(position, *size))) return true;
    position += (*size + 511) / 512 * 512;
  }
  return false;
}

// ---- The extraction's events ----

class Recorder : public ExtractionEvents {
 public:
  void fileStarting(const std::string& path) override {
    require(finished.empty() || finished.back(), "a file starts after the previous one ended");
    started.push_back(path);
    finished.push_back(false);
  }
  void fileExtracted(const std::string& path) override {
    require(!started.empty() && started.back() == path && !finished.back(),
            "a file is reported complete once, after its start");
    finished.back() = true;
  }
  void entrySkipped(int typeFlag) override {
    require(std::string_view("12346").find(static_cast<char>(typeFlag)) != std::string_view::npos,
            "a skipped entry is a link, a device or a fifo");
    ++skipped;
  }
  void ownerNotSet(const std::string&, const Error&) override {}

  std::vector<std::string> started;
  std::vector<bool> finished;
  std::size_t skipped = 0;
};

// ---- The scratch tree ----

// scratch/archive, and the extraction directory scratch/up/parent/out, so that a path that
// climbs out of it lands where it is seen.
struct Layout {
  FuzzScratch scratch;
  std::string archive = scratch.path() + "/archive";
  std::string out = scratch.path() + "/up/parent/out";
};

// Every path below root, with its kind, except what lies inside skip.
std::set<std::pair<std::string, fs::file_type>> listing(const std::string& root,
                                                        const std::string& skip) {
  std::set<std::pair<std::string, fs::file_type>> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    found.emplace(path, it->symlink_status().type());
    if (path == skip) it.disable_recursion_pending();
  }
  require(!error, "the scratch tree can be listed");
  return found;
}

struct FileId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FileId&) const = default;
};

// Checks every entry below dir and opens it up for reading and removal; adds the regular files
// to files, by identity.
void walkExtracted(const std::string& dir, std::map<FileId, std::string>& files) {
  std::error_code error;
  for (const fs::directory_entry& item : fs::directory_iterator(dir, error)) {
    const std::string path = item.path().string();
    struct stat status {};
    require(::lstat(path.c_str(), &status) == 0, "an extracted entry can be examined");
    require(S_ISDIR(status.st_mode) || S_ISREG(status.st_mode),
            "only directories and regular files are extracted");
    require((status.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0,
            "no set-user-ID, set-group-ID or sticky bit");
    if (S_ISDIR(status.st_mode)) {
      require(::chmod(path.c_str(), 0700) == 0, "an extracted directory can be opened up");
      walkExtracted(path, files);
    } else {
      require(::chmod(path.c_str(), 0600) == 0, "an extracted file can be opened up");
      files.emplace(FileId{status.st_dev, status.st_ino}, path);
    }
  }
  require(!error, "an extracted directory can be listed");
}

std::string readRange(int fd, std::int64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, bytes.data() + done, length - done,
                                static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    require(got > 0, "an extracted file can be read to its length");
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

// Whether the file holds exactly what the reference read for its entry.
bool holdsReference(const std::string& path, const ReferenceEntry& reference) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || status.st_size != reference.size) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  require(fd >= 0, "an extracted file can be opened");
  bool same = true;
  if (reference.size <= kMaxWholeCompare) {
    std::string expected(static_cast<std::size_t>(reference.size), '\0');
    for (const auto& [offset, bytes] : reference.blocks) {
      expected.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
    }
    same = readRange(fd, 0, expected.size()) == expected;
  } else {
    for (const auto& [offset, bytes] : reference.blocks) {
      if (readRange(fd, offset, bytes.size()) != bytes) same = false;
    }
  }
  ::close(fd);
  return same;
}

}  // namespace
}  // namespace velto

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
  using namespace velto;
  const std::string_view input = asText(data, size);
  const Compression compression = compressionOf(input);
  if (seed % 8 != 0) {
    if (std::optional<std::string> tar = decompress(input, compression, kMaxTarForMutation)) {
      // Through a reference: clang 14's analyzer takes optional's -> for a reallocation.
      std::string& bytes = *tar;
      bytes.resize(std::max(bytes.size(), std::size_t{512}) + 1024, '\0');
      const std::size_t mutated = LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(bytes.data()),
                                                   bytes.size() - 1024, bytes.size());
      bytes.resize(mutated);
      if (const std::optional<std::string> packed = compress(bytes, compression, maxSize)) {
        const std::string& out = *packed;
        std::memcpy(data, out.data(), out.size());
        return out.size();
      }
    }
  }
  return LLVMFuzzerMutate(data, size, maxSize);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  static const Layout layout;
  const std::string_view input = asText(data, size);
  const Compression compression = compressionOf(input);
  layout.scratch.write("archive", input);
  std::error_code error;
  fs::create_directories(layout.out, error);
  require(!error, "the extraction directory can be made");
  const auto before = listing(layout.scratch.path(), layout.out);

  Recorder events;
  const Status status = extractTar(layout.archive, layout.out, compression, events);

  require(listing(layout.scratch.path(), layout.out) == before,
          "nothing appears outside the extraction directory");
  std::map<FileId, std::string> files;
  walkExtracted(layout.out, files);

  std::vector<ReferenceEntry> reference = readReference(layout.archive, compression);
  std::vector<const ReferenceEntry*> regular;
  std::size_t others = 0;
  for (const ReferenceEntry& entry : reference) {
    if (entry.kind == Kind::kRegularFile) regular.push_back(&entry);
    if (entry.kind == Kind::kOther) ++others;
  }
  require(events.started.size() <= regular.size(),
          "each file written is a regular-file entry libarchive reads");
  if (status) {
    require(events.started.size() == regular.size() && events.skipped == others,
            "a successful extraction handles every entry libarchive reads");
    if (std::optional<std::string> tar = decompress(input, compression, kMaxTarForPaxCheck)) {
      require(!hasMalformedPaxHeader(*tar),
              "an archive with a malformed pax header is not extracted as if it were whole");
    }
  }

  // The last writer of each file decides its content; a write cut short by an error, none.
  std::map<FileId, std::size_t> lastWriter;
  for (std::size_t i = 0; i < events.started.size(); ++i) {
    struct stat fileStatus {};
    if (::stat(events.started[i].c_str(), &fileStatus) != 0) {
      require(!events.finished[i], "a file reported complete exists");
      continue;
    }
    if (S_ISDIR(fileStatus.st_mode)) {
      require(!events.finished[i], "a file reported complete is no directory");
      continue;
    }
    const FileId id{fileStatus.st_dev, fileStatus.st_ino};
    require(files.contains(id), "a file written lies inside the extraction directory");
    lastWriter[id] = i;
  }
  for (const auto& [id, writer] : lastWriter) {
    if (!events.finished[writer]) continue;
    require(regular[writer]->complete, "a file whose content libarchive cannot read fails");
    require(holdsReference(files.at(id), *regular[writer]),
            "an extracted file holds what libarchive reads for its entry");
  }
  for (std::size_t i = 0; i + 1 < events.finished.size(); ++i) {
    require(events.finished[i], "only the last file written can be cut short");
  }

  fs::remove_all(layout.out, error);
  require(!error, "the extraction directory can be removed");
  return 0;
}
