/*
 * Builds, locates and reads back the small JSON record that tells a later run an extracted update
 * waits. markerContent produces the text, and downloadCheck reads it from a path and decodes it
 * with decodeTouch. The member names in those two must stay the same.
 */
#include "updater/marker.hpp"

#include "device/console.hpp"
#include "json/object_writer.hpp"
#include "json/record_decoder.hpp"
#include "util/file_text.hpp"
#include "util/path_clean.hpp"

namespace velto {

Result<Touch> decodeTouch(std::string_view text) {
  Touch touch;
  RecordDecoder decoder;
  // An absent member leaves its string empty, so a marker without "update" decodes but does not
  // count as waiting.
  decoder.field("data", touch.Data).field("ver", touch.Ver).field("update", touch.Update);
  if (Status status = decoder.decode(text); !status) return status.error();
  return touch;
}

std::string markerContent(std::string_view date, std::string_view version) {
  return ObjectWriter(JsonLayout::kCompact, 64)
      .add("data", date)
      .add("ver", version)
      .add("update", "yes")
      .finish();
}

std::string markerPath(std::string_view installDir) { return joinPath(installDir, "touch.json"); }

bool downloadCheck(const std::string& path) {
  Result<UniqueFd> fd = openForReading(path);
  if (!fd) {
    // Logged as INFO, not ERR!, because having no marker is an ordinary state.
    logPrintf(1, "INFO {}\n", fd.error().message);
    return false;
  }
  Result<std::string> content = readToEnd(fd.value(), path);
  if (!content) {
    logPrintf(1, "ERR! Error reading JSON file : {}\n", content.error().message);
    return false;
  }
  Result<Touch> touch = decodeTouch(content.value());
  if (!touch) {
    logPrintf(1, "ERR! Error JSON parsing : {}\n", touch.error().message);
    return false;
  }
  // The match is exact: "Yes" or an empty value yields false.
  if (touch.value().Update == "yes") return true;
  logPrintf(1, "INFO Update field is not 'yes'.\n");
  return false;
}

}  // namespace velto
