// Which way a build is installed: with an index, put together from chunks
// (patched from an installed version, or fetched from the store on a first
// install), else from its archive.
#pragma once

#include <string>

#include "launcher/base/error.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/system.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// install's counterpart for every build: with an index, the build is patched
// from an installed version that kept its index, or with none such, fetched
// from its store straight into place; when that fails, it is installed from
// its archive after all, unless the network is gone (a first install from
// the store then goes on at the next start). Without an index, from its
// archive, keeping the index for the next update. Only for the holder of
// the data folder's lock.
Result<> installBuild(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build);

// Puts the build together from its index in versions/<version>.partial,
// then moves it into place as install does and keeps its index.
Result<> patchInstall(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build);

// The same from the store alone, in chunks/<version>/build.
Result<> storeInstall(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build);

}  // namespace quillhaven
