// A build from its archive, the store of last resort: downloaded (going on
// with a download a stopped launcher left), checked against its SHA-256 and
// unpacked into a folder, its record made as its files are written.
#pragma once

#include <string>

#include "launcher/base/error.h"
#include "launcher/chunks/build_index.h"
#include "launcher/install/data_folder.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/system.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// Unpacks the build into dest, emptied first, and returns its record. The
// archive is gone once its download has been checked, whatever comes of
// the unpacking; a failed or stopped download is kept for the next start,
// and so are other builds' nowhere. dest is removed when unpacking fails.
Result<BuildIndex> unpackArchive(System& sys, const DataFolder& folder, const Build& build, const std::string& dest,
                                 Progress& progress);

}  // namespace quillhaven
