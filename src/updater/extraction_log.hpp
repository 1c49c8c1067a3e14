#pragma once

#include <string>

#include "archive/tar_extract.hpp"

namespace velto {

// The updater's lines for an extraction, worded by the archive's compression as the device's
// log readers expect them: for gzip, the start and end of each file and the skipped entries
// go through the console log; for xz, "Extracted: <path>" and "Unsupported file type: ..."
// are printed without a time stamp.
class ExtractionLog final : public ExtractionEvents {
 public:
  explicit ExtractionLog(Compression compression) : compression_(compression) {}

  void fileStarting(const std::string& path) override;
  void fileExtracted(const std::string& path) override;
  void entrySkipped(int typeFlag) override;
  void ownerNotSet(const std::string& path, const Error& error) override;

 private:
  Compression compression_;
};

// Unpacks a gzip- or xz-compressed tar archive into targetDir with the updater's lines.
Status extractTarGz(const std::string& archivePath, const std::string& targetDir);
Status extractTarXz(const std::string& archivePath, const std::string& targetDir);

}  // namespace velto
