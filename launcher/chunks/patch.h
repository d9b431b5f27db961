// Updates that fetch only what changed: a build with an index is put
// together from the chunks the installed versions already hold and the
// ones fetched from its store.
#pragma once

#include <string>

#include "launcher/base/error.h"
#include "launcher/chunks/build_index.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/system.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// Puts the build together from its index in versions/<version>.partial and
// returns the index, for the version to keep once it is in place.
// The staging folder is removed again when that fails.
Result<BuildIndex> patchBuild(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                              const Build& build);

}  // namespace quillhaven
