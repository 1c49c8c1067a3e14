/*
 * Reads whole input files for the publisher's commands, adding the file's role to the error when
 * reading fails.
 */
#include "publish/publisher_files.hpp"

#include <fmt/format.h>

#include "util/file_text.hpp"

namespace velto {

Result<std::string> readNamedFile(std::string_view what, const std::string& path) {
  Result<std::string> content = readWholeFile(path);
  if (!content) return content.error().context(what);
  return content;
}

}  // namespace velto
