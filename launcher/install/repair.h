// Repairing an installed version against its index.
#pragma once

#include <string>

#include "launcher/base/error.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/system.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// Checks every file and link of the installed version against the build's
// index, and puts back each one that differs or is missing, from chunks the
// installed versions hold or fetched from the store, logging "repaired
// <path>" for each. Files the index doesn't name are left alone. Without an
// index, or when that fails but for a stop, the build's archive is unpacked
// again and put over the version. Only for the holder of the data folder's
// lock.
Result<> repair(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                const Build& build);

}  // namespace quillhaven
