#include "launcher/chunks/assembly.h"

#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"

namespace quillhaven {

std::string stagingPath(const std::string& dir, const std::string& version) {
    return joinPath(dir, "versions", version + ".partial");
}

StagingGuard::~StagingGuard() {
    if (!path.empty()) (void)sys.removeAll(path);
}

int64_t storedBytes(const std::vector<ChunkRef>& chunks) {
    int64_t total = 0;
    for (const ChunkRef& c : chunks) total += c.stored;
    return total;
}

Result<> assembleFiles(const std::vector<const IndexFile*>& files, const ChunkSources& sources,
                       const ChunkFetching& fetching, const Placement& place) {
    Tally written(fetching.progress, Work::write);
    for (const IndexFile* f : files) written.expect(f->size);
    ChunkSet missing;
    std::vector<const IndexFile*> incomplete;
    for (const IndexFile* f : files) {
        TRY(checkStop());
        const std::string path = TRY(place.writeTo(*f));
        if (TRY(assembleFile(path, *f, sources, missing, written))) TRY(place.whole(*f, path));
        else incomplete.push_back(f);
    }
    if (incomplete.empty()) return {};
    const std::vector<ChunkRef> more = chunksToFetch(incomplete, sources, missing);
    fetching.count.total += storedBytes(more);
    TRY(fetchChunks(fetching.client, fetching.store, more, sources.cacheDir(), fetching.progress, fetching.count));
    const IndexFile* unavailable = nullptr;
    for (const IndexFile* f : incomplete) written.expect(f->size);
    for (const IndexFile* f : incomplete) {
        missing.clear();
        const std::string path = TRY(place.writeTo(*f));
        if (TRY(assembleFile(path, *f, sources, missing, written))) TRY(place.whole(*f, path));
        else if (!unavailable) unavailable = f;
    }
    if (unavailable) return fail("the chunks of " + unavailable->path + " can't be had");
    return {};
}

}  // namespace quillhaven
