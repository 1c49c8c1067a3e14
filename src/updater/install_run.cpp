#include "updater/install_run.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "device/console.hpp"
#include "download/file_download.hpp"
#include "updater/extraction_log.hpp"
#include "updater/marker.hpp"
#include "updater/package_paths.hpp"
#include "util/atomic_file.hpp"
#include "util/clock.hpp"
#include "util/duration.hpp"
#include "util/file_system.hpp"

namespace velto {
namespace {

constexpr mode_t kExtractDirMode = 0755;
// A package may take long on a slow link, so there is no limit on the whole transfer; one that
// receives nothing for a minute has stalled.
constexpr TransferLimits kPackageLimits{std::chrono::seconds(30), std::chrono::seconds(60),
                                        std::nullopt};
// A connection whose packets vanish is dropped once nothing it sent (data or, while it waits,
// a keep-alive probe) has been acknowledged for 30 s; a slow server still acknowledges them.
constexpr TcpLiveness kPackageLiveness{std::chrono::seconds(30), std::chrono::seconds(10),
                                       std::chrono::seconds(5)};
// A download that breaks is tried again within the run from the bytes on disk, at once after a
// try that brought 64 KiB or more, else after a pause drawn up to 1 s, doubling to 60 s. It
// gives up once no new byte has come for 10 minutes (a modem whose link is down for a few
// minutes, a server restarted, refused or reset connections that fail within milliseconds all
// pass within it) or once the download as a whole would pass 2 hours: well before the timer's
// next start, 6 hours on.
constexpr RetryPolicy kPackageRetry{.withoutProgress = std::chrono::minutes(10),
                                    .firstPause = std::chrono::seconds(1),
                                    .longestPause = std::chrono::seconds(60),
                                    .quickRetryAfter = 64 * 1024,
                                    .wholeDownload = std::chrono::hours(2)};
// During a pause at least this long the board's filesystems go back to read-only: a switch
// there and back costs two settle pauses and four mount calls (about 4.5 s), and a power cut
// while they are writable is the riskiest moment a device has.
constexpr std::chrono::seconds kReadOnlyPause{10};
constexpr mode_t kMarkerMode = 0666;

void printSummary(const Config& config) {
  logPrintf(1, "/////////////////////////////////////////////////\n");
  logPrintf(1, "//              Update Infomation              //\n");
  logPrintf(1, "/////////////////////////////////////////////////\n");
  logPrintf(1, "Date             : {}\n", config.Date);
  logPrintf(1, "Version          : {}\n", config.Ver);
  logPrintf(1, "Work Dir         : {}\n", config.Workdir);
  logPrintf(1, "Extract Dir      : {}\n", config.Extractdir);
  logPrintf(1, "Install Dir      : {}\n", config.Installdir);
  logPrintf(1, "dako             : {}\n", config.Dako);
  logPrintf(1, "miner            : {}\n", config.Miner);
  logPrintf(1, "fenu             : {}\n", config.Fenu);
  logPrintf(1, "wisk             : {}\n", config.Wisk);
  logPrintf(1, "velto.ini        : {}\n", config.Veltoconfig);
  logPrintf(1, "Download         : {}{}\n", config.Url, config.Downfile);
  logPrintf(1, "checkum          : {}\n", config.Checksum);
}

// Removes the downloaded package when the run ends, whichever way it ends. This last try may
// fail quietly: the package is usually gone already.
class PackageRemoval {
 public:
  PackageRemoval() = default;
  PackageRemoval(const PackageRemoval&) = delete;
  PackageRemoval& operator=(const PackageRemoval&) = delete;
  ~PackageRemoval() {
    if (!path_.empty()) (void)removeFile(path_);
  }
  void arm(std::string path) { path_ = std::move(path); }

 private:
  std::string path_;
};

// The download's lines: the URL at the start, a progress line every 500 ms, one line for each
// interruption. The pauses between tries are spent read-only on a read-only board when they are
// long enough.
class DownloadLog final : public DownloadEvents {
 public:
  explicit DownloadLog(ReadOnlyBoard board) : board_(board) {}

  void started(const std::string& url) override { logPrintf(1, "INFO Downloading {}...\n", url); }
  void progressed(std::uint64_t complete, double percent) override {
    logPrintf(1, "Transferred {:09d} bytes ({:06.2f}%)\n", complete, percent);
  }
  void interrupted(const Error& reason, std::uint64_t kept,
                   std::chrono::milliseconds pause) override {
    logPrintf(1, "WARN Download interrupted : {}, {} bytes kept, next try in {}\n", reason.message,
              kept, formatDuration(pause));
  }
  Status waitOut(std::chrono::milliseconds pause) override {
    const auto end = std::chrono::steady_clock::now() + pause;
    if (board_ == ReadOnlyBoard::kNo || pause < kReadOnlyPause) {
      std::this_thread::sleep_until(end);
      return {};
    }
    // A failure to switch is logged by the switch; the pause goes on writable then.
    (void)readOnlyOn(board_);
    std::this_thread::sleep_until(end - kRemountSettlePause);
    if (Status writable = readOnlyOff(); !writable) {
      return writable.error().context("readOnlyOff() before the next try");
    }
    return {};
  }

 private:
  ReadOnlyBoard board_;
};

Result<DownloadedFile> downloadWithLog(const PackagePaths& paths, const ManifestLimits& limits,
                                       ReadOnlyBoard board) {
  DownloadLog log(board);
  const DownloadRequest request{paths.saveFile, paths.downloadUrl, kPackageLimits,
                                kPackageRetry,  kPackageLiveness,  limits.packageSize};
  Result<DownloadedFile> downloaded = downloadFile(request, log);
  if (!downloaded) {
    logPrintf(1, "ERR! Download failed: {}\n", downloaded.error().message);
    return downloaded;
  }
  logPrintf(1, "INFO Download completed successfully.\n");
  return downloaded;
}

struct StartTime {
  SystemTime wall;
  std::chrono::steady_clock::time_point steady;
};

// The digest check, on the digest the download computed as the bytes arrived; a mismatching
// package is removed at once, so the next run fetches it anew.
bool packageDigestMatches(const Config& config, const std::string& saveFile,
                          const Result<std::string>& digest) {
  if (!digest) {
    logPrintf(1, "ERR! File Access Error : {}\n", digest.error().message);
    return false;
  }
  if (digest.value() != config.Checksum) {
    logPrintf(1, "ERR! File CHECKSUM(SHA-256 HASH) Error\n");
    logPrintf(1, "ERR! Original HASH : {}\n", config.Checksum);
    logPrintf(1, "ERR! Download HASH : {}\n", digest.value());
    if (Status removed = removeFile(saveFile); !removed) {
      logPrintf(1, "ERR! Error deleting file: {}\n", removed.error().message);
    }
    logPrintf(1, "INFO Download {} delete\n", saveFile);
    logPrintf(1, "INFO Retry update download after rebooting\n");
    return false;
  }
  logPrintf(1, "INFO File CHECKSUM(SHA-256 HASH) Success\n");
  logPrintf(1, "INFO Original HASH : {}\n", config.Checksum);
  logPrintf(1, "INFO Download HASH : {}\n", digest.value());
  return true;
}

// Unpacks the package by its extension. The extracted files are flushed to storage before
// success is reported: the marker written next must never announce files a power cut lost.
bool extractPackage(const PackagePaths& paths) {
  if (Status made = makeDirectories(paths.extractDir, kExtractDirMode); !made) {
    logPrintf(1, "ERR! Error creating output directory : {}\n", made.error().message);
    return false;
  }
  logPrintf(1, "INFO {} file extract start\n", paths.saveFile);
  const std::string_view extension = fileExtension(paths.saveFile);
  Status extracted;
  if (extension == ".gz") {
    extracted = extractTarGz(paths.saveFile, paths.extractDir);
  } else if (extension == ".xz") {
    extracted = extractTarXz(paths.saveFile, paths.extractDir);
  } else {
    logPrintf(1, "ERR! The file has a different extension: {}\n", extension);
    return false;
  }
  if (!extracted) {
    logPrintf(1, "ERR! Error extracting tar.gz file : {}\n", extracted.error().message);
    return false;
  }
  if (Status flushed = syncFileSystemOf(paths.extractDir); !flushed) {
    logPrintf(1, "ERR! Error flushing extracted files : {}\n", flushed.error().message);
    return false;
  }
  logPrintf(1, "INFO {} file extracted successfully\n\n", paths.saveFile);
  return true;
}

// Writes the marker file whole or not at all, flushed to storage with its directory entry: a
// kill or a power cut never leaves a marker cut short.
bool writeMarkerFile(const std::string& path, const std::string& content) {
  Result<AtomicFile> file = AtomicFile::create(path, kMarkerMode);
  if (!file) {
    logPrintf(1, "ERR! {} CREATE ERROR : {}\n", path, file.error().message);
    return false;
  }
  if (Status written = file.value().commit(content); !written) {
    logPrintf(1, "ERR! {} WRITE ERROR : {}\n", path, written.error().message);
    return false;
  }
  printOut("\n" + content + "\n\n");
  return true;
}

// Everything between the summary and the closing switch; returns at the first failure.
void downloadAndUnpack(const Config& config, const ManifestLimits& limits, ReadOnlyBoard board,
                       const StartTime& start, PackageRemoval& removal) {
  const std::string workdir = withTrailingSlash(config.Workdir);
  if (workdir != config.Workdir) {
    logPrintf(1, "INFO Last '/' Check : {}\n", config.Workdir);
    logPrintf(1, "INFO Last '/' Add   : {}\n", workdir);
  }
  const PackagePaths paths = packagePaths(config, workdir);
  logPrintf(1, "INFO saveFile    : {}\n", paths.saveFile);
  logPrintf(1, "INFO ExtractDir  : {}\n", paths.extractDir);
  logPrintf(1, "INFO downloadUrl : {}\n", paths.downloadUrl);

  const Result<DownloadedFile> downloaded = downloadWithLog(paths, limits, board);
  if (!downloaded) {
    logPrintf(1, "ERR! Error downloading file : {}\n", downloaded.error().message);
    return;
  }
  removal.arm(paths.saveFile);
  const SystemTime end = wallClockNow();
  logPrintf(1, "INFO Download {} ~ {} : {} Duration\n", timeOfDayStamp(start.wall),
            timeOfDayStamp(end), formatDuration(std::chrono::steady_clock::now() - start.steady));

  if (!packageDigestMatches(config, paths.saveFile, downloaded.value().sha256)) return;
  if (!extractPackage(paths)) return;

  const std::string marker = markerPath(config.Installdir);
  logPrintf(1, "INFO {} file creation start\n", marker);
  if (!writeMarkerFile(marker, markerContent(config.Date, config.Ver))) return;
  logPrintf(1, "INFO {}/touch.json file creation end\n", config.Installdir);

  if (Status removed = removeFile(paths.saveFile); !removed) {
    logPrintf(1, "ERR! Error deleting file: {}\n", removed.error().message);
  }
}

}  // namespace

void installUpdate(const Config& config, const ManifestLimits& limits, ReadOnlyBoard board,
                   ReadOnlyRestore& restore) {
  if (board == ReadOnlyBoard::kYes) {
    logPrintf(1, "INFO Raspberry PI Mode (default Read-only Filesystem)\n");
    if (Status writable = readOnlyOff(); !writable) {
      logPrintf(1, "ERR! readOnlyOff() Failed : {}\n", writable.error().message);
      restore.dismiss();
      return;
    }
    logPrintf(1, "INFO Raspberry PI readOnlyOff() Success\n");
  }
  printSummary(config);
  const StartTime start{wallClockNow(), std::chrono::steady_clock::now()};

  PackageRemoval removal;
  downloadAndUnpack(config, limits, board, start, removal);
}

}  // namespace velto
