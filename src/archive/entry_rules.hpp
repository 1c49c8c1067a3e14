#pragma once

#include <archive_entry.h>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velto {

// The rules an entry of an update package meets on the device, in one place for the device's
// extractor and for the publisher's check of what it publishes.

// What an entry is to the extractor: a directory, a regular file, or anything else (a link, a
// device, a pipe), which the device does not extract.
enum class EntryKind { kDirectory, kRegularFile, kOther };

// The entry's kind. A hard link counts as another kind, whatever its header's mode says.
EntryKind entryKind(archive_entry* entry);

// Where an entry named `name` lands under targetDir: the two joined and cleaned by text, which
// must be targetDir itself or lie below it (an absolute name lands below it too); otherwise the
// error "refusing entry <name>: its path leaves the target directory".
Result<std::string> entryTarget(std::string_view targetDir, std::string_view name);

}  // namespace velto
