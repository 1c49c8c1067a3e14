/*
 * Turns the events of a tar extraction into the updater's output, in a style picked by the
 * compression given at construction. Both extract functions build a log for a single call and hand
 * the same compression to it and to extractTar, so wording and archive format agree.
 */
#include "updater/extraction_log.hpp"

#include "device/console.hpp"

namespace velto {

void ExtractionLog::fileStarting(const std::string& path) {
  // An xz extraction is silent here; its line for a file comes from fileExtracted.
  if (compression_ == Compression::kGzip) logPrintf(1, "INFO Start Extract   : {}\n", path);
}

void ExtractionLog::fileExtracted(const std::string& path) {
  if (compression_ == Compression::kGzip) {
    logPrintf(1, "INFO End   Extracted : {}\n", path);
  } else {
    printOut(fmt::format("Extracted: {}\n", path));
  }
}

void ExtractionLog::entrySkipped(int typeFlag) {
  if (compression_ == Compression::kGzip) {
    logPrintf(1, "ERR! Unsupported file type: {} in tar archive\n", typeFlag);
  } else {
    printOut(fmt::format("Unsupported file type: {} in tar archive\n", typeFlag));
  }
}

void ExtractionLog::ownerNotSet(const std::string& path, const Error& error) {
  // Printed through printOut for gzip too, unlike the other events.
  printOut(fmt::format("Warning: failed to set ownership for {}: {}\n", path, error.message));
}

Status extractTarGz(const std::string& archivePath, const std::string& targetDir) {
  ExtractionLog log(Compression::kGzip);
  return extractTar(archivePath, targetDir, Compression::kGzip, log);
}

Status extractTarXz(const std::string& archivePath, const std::string& targetDir) {
  ExtractionLog log(Compression::kXz);
  return extractTar(archivePath, targetDir, Compression::kXz, log);
}

}  // namespace velto
