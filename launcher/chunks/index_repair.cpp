#include "launcher/chunks/index_repair.h"

#include <utility>
#include <vector>

#include "launcher/archive/extract.h"
#include "launcher/archive/links.h"
#include "launcher/base/settings.h"
#include "launcher/chunks/assembly.h"
#include "launcher/chunks/build_index.h"
#include "launcher/chunks/kept.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

// Whether the file at path is the index's file: a regular file of its size,
// runnable when the index says so, with every chunk where the index puts
// it. The other permission bits are the player's umask's (or the
// publisher's), and Windows has none to compare.
Result<bool> intact(const std::string& path, const IndexFile& file, Tally& checked) {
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
        checked.add(c.size);
    }
    return true;
}

// No error when each folder between versionDir and path that exists is a
// folder of its own. One that is missing is made afresh.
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

// Puts back the damaged files, written from their chunks beside the version.
Result<> putBack(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                 const Build& build, const std::vector<const IndexFile*>& damaged, const ChunkSources& sources) {
    const std::string versionDir = joinPath(dir, "versions", version);
    progress.status("Repairing Quillhaven " + version + "...");
    const std::vector<ChunkRef> wanted = chunksToFetch(damaged, sources);
    FetchCount count{0, storedBytes(wanted)};
    TRY(fetchChunks(sys.http(), build.index->store, wanted, sources.cacheDir(), progress, count));
    // Written beside the version, in the staging folder that the leftovers
    // rule clears, and renamed into place whole once all are on disk: a
    // power cut may keep a rename and lose the bytes renamed.
    const std::string staging = stagingPath(dir, version);
    const StagingGuard guard{sys, staging};
    (void)sys.removeAll(staging);
    TRY(makeDirs(staging));
    std::vector<std::pair<const IndexFile*, std::string>> written;
    const Placement besideTheVersion{
        // A name of its own, from its place in the index: an incomplete
        // one is written again under the same name.
        .writeTo = [&](const IndexFile& f) -> Result<std::string> {
            return joinPath(staging, std::to_string(&f - damaged.front()));
        },
        .whole = [&](const IndexFile& f, const std::string& path) -> Result<> {
            written.emplace_back(&f, path);
            return {};
        },
    };
    TRY(assembleFiles(damaged, sources, {sys.http(), build.index->store, progress, count}, besideTheVersion));
    TRY(sys.syncFileSystem(staging));
    for (const auto& [f, from] : written) {
        const std::string path = TRY(inside(versionDir, f->path));
        TRY(clearWay(versionDir, path));
        TRY(sys.rename(from, path));
        logLine("repaired " + f->path);
    }
    return {};
}

}  // namespace

Result<> clearWay(const std::string& versionDir, const std::string& path) {
    TRY(refuseLinkedFolder(versionDir, path));
    if (auto info = fileInfo(path, Links::keep); info && info->kind == FileKind::folder) (void)removeAll(path);
    return makeDirs(dirName(path));
}

Result<> repairFromIndex(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                         const Build& build) {
    progress.status("Checking Quillhaven " + version + "...");
    auto index = std::make_shared<const BuildIndex>(TRY(fetchIndex(sys.http(), *build.index)));
    const std::string versionDir = joinPath(dir, "versions", version);
    TRY(ownChunkCache(dir, version));

    Tally checked(progress, Work::check);
    for (const IndexFile& f : index->files) checked.expect(f.size);
    std::vector<const IndexFile*> damaged;
    for (const IndexFile& f : index->files) {
        const int64_t before = checked.done();
        if (!TRY(intact(TRY(inside(versionDir, f.path)), f, checked))) damaged.push_back(&f);
        // What is left of a file found damaged needs no reading.
        if (const int64_t rest = before + f.size - checked.done(); rest > 0) checked.add(rest);
    }
    // The version's own files, where intact, serve the others as well.
    ChunkSources sources = installedSources(dir, version, version);
    sources.addVersion(versionDir, index);
    if (!damaged.empty()) TRY(putBack(sys, dir, version, progress, build, damaged, sources));
    TRY(repairLinks(versionDir, *index));
    TRY(sys.syncFileSystem(versionDir));
    keepIndex(sys, dir, version, *index);
    (void)sys.removeAll(sources.cacheDir());
    return {};
}

}  // namespace quillhaven
