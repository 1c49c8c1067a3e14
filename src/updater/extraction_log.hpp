#pragma once

#include <string>

#include "archive/tar_extract.hpp"

namespace velto {

// The updater's lines for an extraction. The two extractors have always worded them
// differently, and log readers rely on it: the gzip one logs the start and end of each file
// and the skipped entries through the console log, the xz one prints "Extracted: <path>" and
// "Unsupported file type: ..." without time stamp.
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
