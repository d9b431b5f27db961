#include "launcher/chunks/store_install.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "launcher/archive/extract.h"
#include "launcher/archive/links.h"
#include "launcher/chunks/assembly.h"
#include "launcher/chunks/build_index.h"
#include "launcher/chunks/chunk_fetch.h"
#include "launcher/chunks/chunk_sources.h"
#include "launcher/chunks/kept.h"
#include "launcher/manifest/version_name.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

// One place in the build a chunk fills.
struct Spot {
    const ChunkRef* chunk;
    uint32_t file;
    int64_t offset;
};

// The places still to fill, grouped by chunk so that each is fetched once
// however often the build holds it, and the groups in the build's order, so
// that the files are written front to back.
class Wanted {
public:
    void add(Spot spot) { spots_.push_back(spot); }

    void group() {
        const auto key = [](const Spot& s) { return std::tie(s.chunk->sha256, s.file, s.offset); };
        std::sort(spots_.begin(), spots_.end(), [&](const Spot& a, const Spot& b) { return key(a) < key(b); });
        firsts_.clear();
        for (uint32_t i = 0; i < spots_.size(); ++i)
            if (i == 0 || !(spots_[i].chunk->sha256 == spots_[i - 1].chunk->sha256)) firsts_.push_back(i);
        std::sort(firsts_.begin(), firsts_.end(), [&](uint32_t a, uint32_t b) {
            return std::tie(spots_[a].file, spots_[a].offset) < std::tie(spots_[b].file, spots_[b].offset);
        });
    }

    size_t chunks() const { return firsts_.size(); }
    const ChunkRef& chunk(size_t i) const { return *spots_[firsts_[i]].chunk; }
    int64_t storedBytes() const {
        int64_t total = 0;
        for (size_t i = 0; i < chunks(); ++i) total += int64_t(chunk(i).stored);
        return total;
    }
    // The places of the i-th chunk.
    template <class F>
    Result<> eachSpot(size_t i, F&& f) const {
        for (size_t k = firsts_[i]; k < spots_.size() && spots_[k].chunk->sha256 == chunk(i).sha256; ++k)
            TRY(f(spots_[k]));
        return {};
    }

private:
    std::vector<Spot> spots_;
    // A build's chunks number far below 2^32: half the memory of size_t.
    std::vector<uint32_t> firsts_;
};

// A stopped install may have made the build's links already: nothing may
// be written through one, so every entry that isn't a file or a folder goes.
Result<> removeLinks(const std::string& folder) {
    for (const FolderEntry& e : TRY(listFolder(folder))) {
        const std::string path = joinPath(folder, e.name);
        if (e.folder) TRY(removeLinks(path));
        else if (auto info = fileInfo(path, Links::keep); !info || info->kind != FileKind::file) TRY(removeAll(path));
    }
    return {};
}

Permissions modeOf(const IndexFile& f) { return Permissions(f.mode | 0644) & Permissions::all; }

// Makes the file at its full size and adds to wanted the chunks its staged
// copy doesn't hold yet (all of them, for a new file).
Result<> stage(const std::string& path, uint32_t i, const IndexFile& f, Wanted& wanted, Tally& checked) {
    TRY(makeDirs(dirName(path)));
    Fd fd = TRY(openToContinue(path, modeOf(f)));
    const int64_t had = TRY(fileInfo(fd, path)).size;
    // Writes past the end make it whole: growing it first would cost a
    // second write of every byte where the system fills the room with zeros.
    if (had > f.size) TRY(truncateAt(fd, f.size, path));
    std::string bytes;
    int64_t offset = 0;
    for (const ChunkRef& c : f.chunks) {
        const int64_t size = int64_t(c.size);
        const bool held = offset + size <= had && ChunkSources::readAt(path, offset, c, bytes);
        if (!held) wanted.add({&c, i, offset});
        if (had > 0) {
            // A large file takes long to check: a stop is seen within one chunk.
            TRY(checkStop());
            checked.add(size);
        }
        offset += size;
    }
    return {};
}

}  // namespace

std::string storeStagingPath(const std::string& dir, const std::string& version) {
    return joinPath(chunkCachePath(dir, version), "build");
}

Result<BuildIndex> buildFromStore(System& sys, const std::string& dir, const std::string& version,
                                   Progress& progress, const Build& build) {
    if (!isPlainVersion(version)) return fail("bad version in the manifest: " + quote(version));
    BuildIndex index = TRY(fetchIndex(sys.http(), *build.index));
    TRY(ownChunkCache(dir, version));
    const std::string staging = storeStagingPath(dir, version);
    const bool resumed = isDir(staging);
    if (resumed) {
        logLine("going on with the install of " + version + " from the chunk store");
        progress.status("Checking what is already there...");
        TRY(removeLinks(staging));
    }
    TRY(makeDirs(staging));

    std::vector<std::string> paths;
    paths.reserve(index.files.size());
    for (const IndexFile& f : index.files) paths.push_back(TRY(inside(staging, f.path)));
    Wanted wanted;
    {
        Tally checked(progress, Work::check);
        if (resumed)
            for (const IndexFile& f : index.files) checked.expect(f.size);
        for (uint32_t i = 0; i < index.files.size(); ++i) {
            TRY(checkStop());
            TRY(stage(paths[i], i, index.files[i], wanted, checked));
        }
    }
    wanted.group();

    FetchCount count{0, wanted.storedBytes()};
    logLine("installing from the chunk store: fetching " + std::to_string(wanted.chunks()) + " chunks, " +
            std::to_string(count.total) + " bytes");
    progress.status("Downloading Quillhaven " + version + "...");
    const auto write = [&](size_t i, std::string_view bytes) {
        return wanted.eachSpot(i, [&](const Spot& s) -> Result<> {
            const std::string& path = paths[s.file];
            Fd fd = TRY(openToContinue(path, modeOf(index.files[s.file])));
            return writeAllAt(fd.get(), bytes, s.offset, path);
        });
    };
    TRY(fetchEach(
        sys.http(), build.index->store, wanted.chunks(),
        [&](size_t i) -> const ChunkRef& { return wanted.chunk(i); }, write, progress, count));

    ArchiveLinks links(staging);
    for (const IndexLink& l : index.links) {
        const std::string path = TRY(inside(staging, l.path));
        // A stopped install may have made it, or its copy, already.
        TRY(removeAll(path));
        TRY(links.add(LinkKind::symbolic, path, l.path, l.target));
    }
    for (const SkippedLink& link : TRY(links.make())) logLine("skipped " + describe(link));
    return index;
}

}  // namespace quillhaven
