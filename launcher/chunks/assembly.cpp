#include "launcher/chunks/assembly.h"

#include <span>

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

namespace {

// Files are written a batch at a time, so that what a batch turns out to
// miss, and fetches, stays small however large the build: about 4 GiB in
// 128 KiB chunks.
constexpr size_t kBatchChunks = size_t(1) << 15;

// Writes the batch's files, and then those that needed chunks fetched; the
// first of them whose chunks can't be had, if any.
Result<const IndexFile*> assembleBatch(std::span<const IndexFile* const> batch, const ChunkSources& sources,
                                       const ChunkFetching& fetching, const Placement& place, Tally& written) {
    ChunkSet missing;
    std::vector<const IndexFile*> incomplete;
    for (const IndexFile* f : batch) {
        TRY(checkStop());
        const std::string path = TRY(place.writeTo(*f));
        if (TRY(assembleFile(path, *f, sources, missing, written))) TRY(place.whole(*f, path));
        else incomplete.push_back(f);
    }
    if (incomplete.empty()) return nullptr;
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
    return unavailable;
}

}  // namespace

Result<> assembleFiles(const std::vector<const IndexFile*>& files, const ChunkSources& sources,
                       const ChunkFetching& fetching, const Placement& place) {
    Tally written(fetching.progress, Work::write);
    for (const IndexFile* f : files) written.expect(f->size);
    const IndexFile* unavailable = nullptr;
    for (size_t from = 0, to = 0; from < files.size(); from = to) {
        // At least one file, however many chunks it has.
        size_t chunks = files[to++]->chunks.size();
        while (to < files.size() && chunks + files[to]->chunks.size() <= kBatchChunks) chunks += files[to++]->chunks.size();
        const IndexFile* lost =
            TRY(assembleBatch(std::span(files).subspan(from, to - from), sources, fetching, place, written));
        if (!unavailable) unavailable = lost;
    }
    if (unavailable) return fail("the chunks of " + unavailable->path + " can't be had");
    return {};
}

}  // namespace quillhaven
