// Writing a build's files from their chunks, the one routine of every update
// and repair from an index: the chunks the sources hold, then a second try
// for those a source turned out not to hold after all (a file a player or a
// mod changed), fetched from the store.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/chunks/build_index.h"
#include "launcher/chunks/chunk_fetch.h"
#include "launcher/chunks/chunk_sources.h"
#include "launcher/platform/http.h"
#include "launcher/platform/system.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// versions/<version>.partial, where an update or a repair writes.
std::string stagingPath(const std::string& dir, const std::string& version);

// Removes a staging folder on every way out but the one that clears path.
struct StagingGuard {
    System& sys;
    std::string path;
    ~StagingGuard();
};

// The store the chunks no source holds are fetched from, into the sources'
// cache folder, and the progress of those fetches.
struct ChunkFetching {
    const HttpClient& client;
    const std::string& store;
    Progress& progress;
    FetchCount& count;
};

// Where each file is written (asked again when it is written anew), and what
// follows once it is whole there (a rename into place, say).
struct Placement {
    std::function<Result<std::string>(const IndexFile&)> writeTo;
    std::function<Result<>(const IndexFile&, const std::string& written)> whole;
};

// The stored size of chunks: what fetching them transfers.
int64_t storedBytes(const std::vector<ChunkRef>& chunks);

// Writes each of files from its chunks. The chunks a source turned out not
// to hold are fetched, and the files that needed them written again, a few
// thousand chunks' worth of files at a time; a file still incomplete then
// fails the whole as "the chunks of <path> can't be had", once the others
// are written.
Result<> assembleFiles(const std::vector<const IndexFile*>& files, const ChunkSources& sources,
                       const ChunkFetching& fetching, const Placement& place);

}  // namespace quillhaven
