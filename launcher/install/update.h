// Which way a build is installed: put together from chunks when it has an
// index and a version is installed to patch from, else from its archive.
#pragma once

#include <string>

#include "launcher/base/error.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/system.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// install's counterpart for every build: with an index and an installed
// version to patch from, the build is put together from chunks, and when
// that fails, installed from its archive after all; without, from its
// archive, keeping the index for the next update. Only for the holder of the
// data folder's lock.
Result<> installBuild(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build);

// Puts the build together from its index in versions/<version>.partial,
// then moves it into place as install does and keeps its index.
Result<> patchInstall(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build);

}  // namespace quillhaven
