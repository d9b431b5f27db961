// Gzip-compressed tar archives.
#pragma once

#include <string>

#include "launcher/archive/extract.h"
#include "launcher/archive/links.h"
#include "launcher/base/error.h"
#include "launcher/platform/files.h"

namespace quillhaven {

// Unpacks archive into the existing folder dest, refusing every entry that
// would land outside it; its links come last, and those leading outside are
// skipped and returned. An archive removed afterwards is given back to the
// file system as it is unpacked.
Result<SkippedLinks> untar(const std::string& archive, const std::string& dest, Afterwards afterwards = Afterwards::kept,
                           const WriteWatcher& watch = {});

}  // namespace quillhaven
