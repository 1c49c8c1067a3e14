#pragma once

#include <string>

#include "archive/archive_reader.hpp"
#include "util/error.hpp"

namespace velto {

// What an extraction reports as it goes, so that its caller words the lines.
class ExtractionEvents {
 public:
  virtual ~ExtractionEvents() = default;
  // A regular file is about to be written at path.
  virtual void fileStarting(const std::string& path) = 0;
  // The regular file at path is complete, with its mode, times and owner.
  virtual void fileExtracted(const std::string& path) = 0;
  // An entry that is neither a directory nor a regular file was skipped; typeFlag is its tar
  // type flag ('2' a symbolic link, '1' a hard link, ...).
  virtual void entrySkipped(int typeFlag) = 0;
  // The file at path keeps the extracting user as its owner; extraction goes on.
  virtual void ownerNotSet(const std::string& path, const Error& error) = 0;
};

// Unpacks a tar archive compressed as named into targetDir, in archive order: directories
// and regular files only, nothing outside targetDir. Stops at the first error; what was
// extracted until then stays.
Status extractTar(const std::string& archivePath, const std::string& targetDir,
                  Compression compression, ExtractionEvents& events);

}  // namespace velto
