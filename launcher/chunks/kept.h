// What updates from chunks keep in the data folder between starts:
// indexes/<version>, the index of each installed version that came with one
// (written after current, pruned with the versions), and chunks/<version>/,
// the verified chunks an update of that version has fetched so far, kept
// while it is the one being installed so that a stopped update goes on where
// it stopped, and removed once it is in.
#pragma once

#include <string>
#include <string_view>

#include "launcher/base/error.h"
#include "launcher/chunks/chunk_sources.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/system.h"

namespace quillhaven {

std::string keptIndexPath(const std::string& dir, const std::string& version);
std::string chunkCachePath(const std::string& dir, const std::string& version);

// chunks/<version>, where the chunks fetched for version are kept, when
// both are folders of the launcher's own or not there yet: "<path> is not a
// folder of the launcher's: left alone" for a link a player put there, or
// anything else. The launcher never deletes through such an entry.
Result<std::string> ownChunkCache(const std::string& dir, const std::string& version);

// Removes the fetched chunks of every version but the one about to be
// installed (all of them when it is empty), and the temporary files a killed
// fetch left among its own. Only for the holder of the data folder's lock.
void removeStaleChunks(const std::string& dir, const std::string& installing);
// Removes the kept indexes of versions no longer installed, and the
// temporary files of a killed write of one.
void pruneIndexes(const std::string& dir);
// Whether a killed update left fetched chunks, or an index without its
// version, that those two would remove.
bool updateLeftoversFound(const std::string& dir);
// Whether some installed version kept the index an update can patch from.
bool patchableVersionFound(const std::string& dir);

// Keeps the index as indexes/<version> for the next update, its text
// written as writeIndex gives it; a failure is only logged, as the version
// is in place.
void keepIndex(System& sys, const std::string& dir, const std::string& version, const BuildIndex& index);

// The index, fetched (at most kLargestIndex bytes) and read as it streams
// in, given only once its text matched its SHA-256: "index: the download is
// damaged (...)" otherwise, before any complaint of the reader's.
Result<BuildIndex> fetchIndex(const HttpClient& client, const IndexRef& ref);

// Sources holding the chunks of every installed version with a kept index
// (but skip, which is the caller's), and those already fetched for version.
ChunkSources installedSources(const std::string& dir, const std::string& version, const std::string& skip = "");

}  // namespace quillhaven
