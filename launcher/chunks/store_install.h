// A first install from a build's chunk store: each chunk fetched, several at
// a time, and written straight into its places in the build's files, so
// that fetching, inflating and writing overlap and the disk holds nothing
// but the build. A stopped or killed install goes on where it stopped: the
// files it left are checked chunk by chunk against the index, so a byte
// that isn't the build's never stays, whatever moment the stop came at.
#pragma once

#include <string>

#include "launcher/base/error.h"
#include "launcher/chunks/build_index.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/system.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// chunks/<version>/build, where the build is put together: kept between
// starts with the rest of chunks/<version>, unlike versions/*.partial.
std::string storeStagingPath(const std::string& dir, const std::string& version);

// Puts the build together from its index and store in storeStagingPath and
// returns the index, for the version to keep once it is in place.
// What the folder holds already is kept where the index says it belongs.
// On any failure the folder stays, for the next start to go on with.
Result<BuildIndex> buildFromStore(System& sys, const std::string& dir, const std::string& version,
                                   Progress& progress, const Build& build);

}  // namespace quillhaven
