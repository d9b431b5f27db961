#include "launcher/install/repair.h"

#include "launcher/install/chunk_fetch.h"
#include "launcher/install/extract.h"
#include "launcher/install/links.h"
#include "launcher/install/patch.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

// Whether the file at path is the index's file: its size, its mode and every
// chunk where the index puts it.
bool intact(const std::string& path, const IndexFile& file) {
    auto info = fileInfo(path, Links::keep);
    if (!info || info->kind != FileKind::file || info->size != file.size) return false;
    if ((info->perms & Permissions::all) != (Permissions(file.mode | 0644) & Permissions::all)) return false;
    std::string bytes;
    int64_t offset = 0;
    for (const ChunkRef& c : file.chunks) {
        if (!ChunkSources::readAt(path, offset, c, bytes)) return false;
        offset += c.size;
    }
    return true;
}

// A repaired file goes in by a rename: it must never be put through a link
// a player made, which may lead anywhere.
Result<> refuseLinkedFolder(const std::string& versionDir, const std::string& path) {
    const std::string folder = dirName(path);
    // inside() has put path below versionDir: folder is versionDir and the rest.
    const std::string below = folder.substr(cleanPath(versionDir).size());
    auto root = realPath(versionDir);
    auto real = realPath(folder);
    if (!root || !real || *real != *root + below) return fail("can't repair " + path + ": its folder is a link");
    return {};
}

Result<bool> repairLink(const std::string& versionDir, const IndexLink& link) {
    const std::string path = TRY(inside(versionDir, link.path));
    if (!linkLeadsTo(LinkKind::symbolic, link.path, link.target)) return false;
    if (auto target = readLink(path); target && *target == link.target) return false;
    (void)removeAll(path);
    TRY(makeDirs(dirName(path)));
    TRY(refuseLinkedFolder(versionDir, path));
    TRY(symlinkFile(link.target, path));
    return true;
}

}  // namespace

Result<> repair(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                const Build& build) {
    if (!build.index) return fail("the manifest gives Quillhaven " + version + " no index to check it against");
    progress.status("Checking Quillhaven " + version + "...");
    const std::string text = TRY(fetchIndex(sys.http(), *build.index));
    auto index = std::make_shared<const BuildIndex>(TRY(parseIndex(text)));
    const std::string versionDir = joinPath(dir, "versions", version);

    std::vector<const IndexFile*> damaged;
    for (const IndexFile& f : index->files) {
        TRY(checkStop());
        if (!intact(TRY(inside(versionDir, f.path)), f)) damaged.push_back(&f);
    }
    // The version's own files, where intact, serve the others as well.
    ChunkSources sources = installedSources(dir, version, version);
    sources.addVersion(versionDir, index);
    ChunkSet missing;
    FetchCount count;
    for (int round = 0; round < 2 && !damaged.empty(); ++round) {
        const std::vector<ChunkRef> wanted = chunksToFetch(damaged, sources, missing);
        for (const ChunkRef& c : wanted) count.total += c.stored;
        if (!wanted.empty()) progress.status("Repairing Quillhaven " + version + "...");
        TRY(fetchChunks(sys.http(), build.index->store, wanted, sources.cacheDir(), progress, count));
        // Written beside the version, in the staging folder that the
        // leftovers rule clears, and renamed into place whole.
        const std::string staging = joinPath(dir, "versions", version + ".partial");
        (void)sys.removeAll(staging);
        TRY(makeDirs(staging));
        std::vector<const IndexFile*> still;
        for (const IndexFile* f : damaged) {
            // A name of its own: an incomplete one stays until the round ends.
            const std::string fresh = joinPath(staging, std::to_string(still.size()));
            if (!TRY(assembleFile(fresh, *f, sources, missing))) {
                still.push_back(f);
                continue;
            }
            const std::string path = TRY(inside(versionDir, f->path));
            if (auto info = fileInfo(path, Links::keep); info && info->kind == FileKind::folder) (void)removeAll(path);
            TRY(makeDirs(dirName(path)));
            TRY(refuseLinkedFolder(versionDir, path));
            TRY(sys.rename(fresh, path));
            logLine("repaired " + f->path);
        }
        (void)sys.removeAll(staging);
        damaged = std::move(still);
    }
    if (!damaged.empty()) return fail("the chunks of " + damaged.front()->path + " can't be had");
    for (const IndexLink& l : index->links)
        if (TRY(repairLink(versionDir, l))) logLine("repaired " + l.path);
    TRY(sys.syncFileSystem(versionDir));
    (void)makeDirs(joinPath(dir, "indexes"));
    if (auto kept = sys.writeFileAtomic(keptIndexPath(dir, version), text); !kept)
        logLine("couldn't keep the index of " + version + " (" + kept.error().text() + ")");
    (void)sys.removeAll(chunkCachePath(dir, version));
    return {};
}

}  // namespace quillhaven
