// Updates that fetch only what changed: a build with an index is put
// together from the chunks the installed versions already hold and the
// ones fetched from its store.
//
// In the data folder: indexes/<version>, the index of each installed
// version that came with one (written after current, pruned with the
// versions); chunks/<version>/, the verified chunks an update of that
// version has fetched so far, kept while it is the one being installed so
// that a stopped update goes on where it stopped, and removed once it is in.
#pragma once

#include <memory>
#include <string>

#include "launcher/base/error.h"
#include "launcher/install/build_index.h"
#include "launcher/install/chunk_sources.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/system.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

std::string keptIndexPath(const std::string& dir, const std::string& version);
std::string chunkCachePath(const std::string& dir, const std::string& version);

// Removes the fetched chunks of every version but the one about to be
// installed, and the temporary files a killed fetch left among its own.
// Only for the holder of the data folder's lock.
void removeStaleChunks(const std::string& dir, const std::string& installing);
// Removes the kept indexes of versions no longer installed.
void pruneIndexes(const std::string& dir);

// The index's text, fetched (at most kLargestIndex bytes) and checked
// against its SHA-256: "index: the download is damaged (...)" otherwise.
Result<std::string> fetchIndex(const HttpClient& client, const IndexRef& ref);

// Sources holding the chunks of every installed version with a kept index
// (but skip, which is the caller's), and those already fetched for version.
ChunkSources installedSources(const std::string& dir, const std::string& version, const std::string& skip = "");

// install's counterpart for every build: with an index and an installed
// version to patch from, the build is put together from chunks, and when
// that fails, installed from its archive after all; without, from its
// archive, keeping the index for the next update. Only for the holder of the
// data folder's lock.
Result<> installBuild(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build);

// Puts the build together from its index in versions/<version>.partial,
// then moves it into place as install does.
Result<> patchInstall(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build);

}  // namespace quillhaven
