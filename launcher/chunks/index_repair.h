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
// <path>" for each. Files the index doesn't name are left alone.
Result<> repairFromIndex(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                         const Build& build);

// Makes room for a repaired entry at path and its folder, which lie below
// versionDir: "can't repair <path>: its folder is a link" when a folder in
// between is one, checked before anything changes. A repaired entry goes in
// by a rename or a new link, never through a link a player made (a folder
// moved to another disk), which may lead anywhere.
Result<> clearWay(const std::string& versionDir, const std::string& path);

}  // namespace quillhaven
