#pragma once

#include "release/manifest.hpp"
#include "release/signed_manifest.hpp"
#include "updater/write_mode.hpp"

namespace velto {

// The second half of an update run, once the manifest offers a higher version: makes the
// filesystem writable on a read-only board, downloads and verifies the package, extracts it,
// writes the marker file that says an extracted update waits and removes the package. A download
// that breaks for a reason that may pass is tried again within the run, within bounds; every
// other failure is logged and ends the run. A package size among limits stops a download that
// grows past it. restore, the caller's switch back to read-only, is dismissed
// when the switch to read-write fails.
void installUpdate(const Config& config, const ManifestLimits& limits, ReadOnlyBoard board,
                   ReadOnlyRestore& restore);

}  // namespace velto
