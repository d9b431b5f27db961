#include "launcher/install/repair.h"

#include "launcher/base/settings.h"
#include "launcher/install/chunk_fetch.h"
#include "launcher/install/extract.h"
#include "launcher/install/install.h"
#include "launcher/install/links.h"
#include "launcher/install/patch.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

// Whether the file at path is the index's file: a regular file of its size,
// runnable when the index says so, with every chunk where the index puts
// it. The other permission bits are the player's umask's (or the
// publisher's), and Windows has none to compare.
Result<bool> intact(const std::string& path, const IndexFile& file) {
    auto info = fileInfo(path, Links::keep);
    if (!info || info->kind != FileKind::file || info->size != file.size) return false;
    if (kTargetOs != "windows" && info->executable != ((file.mode & 0100) != 0)) return false;
    std::string bytes;
    int64_t offset = 0;
    for (const ChunkRef& c : file.chunks) {
        // A large file takes long to read: a stop is seen within one chunk.
        TRY(checkStop());
        if (!ChunkSources::readAt(path, offset, c, bytes)) return false;
        offset += c.size;
    }
    return true;
}

// A repaired entry goes in by a rename or a new link, after whatever is in
// its way has been removed: never through a link a player made (a folder
// moved to another disk), which may lead anywhere. Checked before anything
// changes: each folder between versionDir and path that exists is a folder
// of its own. One that is missing is made afresh.
Result<> refuseLinkedFolder(const std::string& versionDir, const std::string& path) {
    std::string folder = cleanPath(versionDir);
    // inside() has put path below versionDir.
    const std::string below = dirName(path).substr(folder.size());
    for (size_t at = 0; at < below.size();) {
        const size_t next = below.find('/', at + 1);
        folder += below.substr(at, next - at);
        at = next == std::string::npos ? below.size() : next;
        auto info = fileInfo(folder, Links::keep);
        if (!info) break;
        if (info->kind == FileKind::link) return fail("can't repair " + path + ": its folder is a link");
    }
    return {};
}

// Makes room for a repaired entry at path and its folder.
Result<> clearWay(const std::string& versionDir, const std::string& path) {
    TRY(refuseLinkedFolder(versionDir, path));
    if (auto info = fileInfo(path, Links::keep); info && info->kind == FileKind::folder) (void)removeAll(path);
    return makeDirs(dirName(path));
}

// Puts back the index's links that are missing or lead elsewhere, made as
// an install makes them: a copy of what each leads to where the system
// refuses links. Anything at a link's path that is not a link is such a
// copy (or the player's), and stays.
Result<> repairLinks(const std::string& versionDir, const BuildIndex& index) {
    ArchiveLinks links(versionDir);
    std::vector<std::string> repaired;
    for (const IndexLink& l : index.links) {
        const std::string path = TRY(inside(versionDir, l.path));
        if (!linkLeadsTo(LinkKind::symbolic, l.path, l.target)) continue;
        if (auto info = fileInfo(path, Links::keep); info && info->kind != FileKind::link) continue;
        if (auto target = readLink(path); target && *target == l.target) continue;
        TRY(refuseLinkedFolder(versionDir, path));
        (void)removeFile(path);
        TRY(links.add(LinkKind::symbolic, path, l.path, l.target));
        repaired.push_back(l.path);
    }
    for (const SkippedLink& link : TRY(links.make())) {
        logLine("skipped " + describe(link));
        std::erase(repaired, link.name);
    }
    for (const std::string& path : repaired) logLine("repaired " + path);
    return {};
}

// Puts back what differs from the index: files from chunks the installed
// versions hold or the store has, links as the index gives them.
Result<> repairFromIndex(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                         const Build& build) {
    progress.status("Checking Quillhaven " + version + "...");
    const std::string text = TRY(fetchIndex(sys.http(), *build.index));
    auto index = std::make_shared<const BuildIndex>(TRY(parseIndex(text)));
    const std::string versionDir = joinPath(dir, "versions", version);
    const std::string cache = TRY(ownChunkCache(dir, version));

    std::vector<const IndexFile*> damaged;
    for (const IndexFile& f : index->files)
        if (!TRY(intact(TRY(inside(versionDir, f.path)), f))) damaged.push_back(&f);
    // The version's own files, where intact, serve the others as well.
    ChunkSources sources = installedSources(dir, version, version);
    sources.addVersion(versionDir, index);
    ChunkSet missing;
    FetchCount count;
    // Written beside the version, in the staging folder that the leftovers
    // rule clears, and renamed into place whole.
    const std::string staging = joinPath(dir, "versions", version + ".partial");
    const StagingGuard guard{sys, staging};
    for (int round = 0; round < 2 && !damaged.empty(); ++round) {
        const std::vector<ChunkRef> wanted = chunksToFetch(damaged, sources, missing);
        for (const ChunkRef& c : wanted) count.total += c.stored;
        if (!wanted.empty()) progress.status("Repairing Quillhaven " + version + "...");
        TRY(fetchChunks(sys.http(), build.index->store, wanted, cache, progress, count));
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
            TRY(clearWay(versionDir, path));
            TRY(sys.rename(fresh, path));
            logLine("repaired " + f->path);
        }
        damaged = std::move(still);
    }
    if (!damaged.empty()) return fail("the chunks of " + damaged.front()->path + " can't be had");
    TRY(repairLinks(versionDir, *index));
    TRY(sys.syncFileSystem(versionDir));
    keepIndex(sys, dir, version, text);
    (void)sys.removeAll(cache);
    return {};
}

// Moves each file and link of the unpacked tree from into its place below
// versionDir, leaving alone what only versionDir holds: a player's own
// files stay.
Result<int> mergeInto(System& sys, const std::string& from, const std::string& versionDir,
                      const std::string& below = "") {
    int moved = 0;
    for (const FolderEntry& e : TRY(listFolder(joinPath(from, below)))) {
        const std::string name = below.empty() ? e.name : below + "/" + e.name;
        if (e.folder) {
            moved += TRY(mergeInto(sys, from, versionDir, name));
            continue;
        }
        TRY(checkStop());
        const std::string path = TRY(inside(versionDir, name));
        TRY(clearWay(versionDir, path));
        TRY(sys.rename(joinPath(from, name), path));
        ++moved;
    }
    return moved;
}

// The whole build unpacked from its archive again, over the installed one.
Result<> repairFromArchive(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                           const Build& build) {
    progress.status("Downloading Quillhaven " + version + "...");
    TRY(unpackBuild(sys, dir, version, progress, build));
    const std::string staging = joinPath(dir, "versions", version + ".partial");
    const StagingGuard guard{sys, staging};
    const std::string versionDir = joinPath(dir, "versions", version);
    const int moved = TRY(mergeInto(sys, staging, versionDir));
    TRY(sys.syncFileSystem(versionDir));
    logLine("put back the " + std::to_string(moved) + " files of Quillhaven " + version + " from its archive");
    return {};
}

}  // namespace

Result<> repair(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                const Build& build) {
    if (build.index) {
        auto repaired = repairFromIndex(sys, dir, version, progress, build);
        if (repaired) return {};
        // A stop is the player's, not a reason to download the whole build.
        TRY(checkStop());
        logLine("repairing from the index failed (" + repaired.error().text() + "): using the archive");
    } else {
        logLine("the manifest gives Quillhaven " + version + " no index: using the archive");
    }
    return repairFromArchive(sys, dir, version, progress, build);
}

}  // namespace quillhaven
