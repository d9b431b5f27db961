/*
 * Rebuilds a version from chunks already on disk and the missing ones, which are fetched into the
 * chunk cache first. The index names the files, the sources decide which chunks are wanted, and
 * the assembly draws on both. Links come last, and until then a guard covers the staging folder.
 */
#include "launcher/chunks/patch.h"

#include "launcher/archive/extract.h"
#include "launcher/archive/links.h"
#include "launcher/chunks/assembly.h"
#include "launcher/chunks/build_index.h"
#include "launcher/chunks/kept.h"
#include "launcher/manifest/version_name.h"
#include "launcher/platform/files.h"
#include "launcher/platform/log.h"

namespace quillhaven {

Result<BuildIndex> patchBuild(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                              const Build& build) {
    if (!isPlainVersion(version)) return fail("bad version in the manifest: " + quote(version));
    BuildIndex index = TRY(fetchIndex(sys.http(), *build.index));
    // Called only for its check: a cache folder that is a link ends the update before anything is
    // fetched into it.
    TRY(ownChunkCache(dir, version));
    const ChunkSources sources = installedSources(dir, version);

    std::vector<const IndexFile*> files;
    // These point into index.files, which must stay unchanged until the files are assembled.
    for (const IndexFile& f : index.files) files.push_back(&f);
    const std::vector<ChunkRef> wanted = chunksToFetch(files, sources);
    FetchCount count{0, storedBytes(wanted)};
    logLine("patching: fetching " + std::to_string(wanted.size()) + " chunks, " + std::to_string(count.total) +
            " bytes");
    TRY(fetchChunks(sys.http(), build.index->store, wanted, sources.cacheDir(), progress, count));

    progress.status("Putting Quillhaven " + version + " together...");
    const std::string staging = stagingPath(dir, version);
    (void)sys.removeAll(staging);
    StagingGuard guard{sys, staging};
    TRY(makeDirs(staging));
    const Placement inStaging{
        .writeTo = [&](const IndexFile& f) { return inside(staging, f.path); },
        .whole = [](const IndexFile&, const std::string&) -> Result<> { return {}; },
    };
    TRY(assembleFiles(files, sources, {sys.http(), build.index->store, progress, count}, inStaging));
    // Made after the files, since a link may become a copy of its target where the system refuses
    // links.
    ArchiveLinks links(staging);
    for (const IndexLink& l : index.links) TRY(links.add(LinkKind::symbolic, TRY(inside(staging, l.path)), l.path, l.target));
    for (const SkippedLink& link : TRY(links.make())) logLine("skipped " + describe(link));
    // An empty path disarms the guard, so the finished folder outlives this call.
    guard.path.clear();
    return index;
}

}  // namespace quillhaven
