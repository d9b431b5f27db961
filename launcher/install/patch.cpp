#include "launcher/install/patch.h"

#include "launcher/install/checksum.h"
#include "launcher/install/chunk_fetch.h"
#include "launcher/install/extract.h"
#include "launcher/install/install.h"
#include "launcher/install/links.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

// Removes the staging folder on every way out but the rename into place.
struct StagingGuard {
    System& sys;
    std::string path;
    ~StagingGuard() {
        if (!path.empty()) (void)sys.removeAll(path);
    }
};

int64_t storedBytes(const std::vector<ChunkRef>& chunks) {
    int64_t total = 0;
    for (const ChunkRef& c : chunks) total += c.stored;
    return total;
}

std::vector<const IndexFile*> allFiles(const BuildIndex& index) {
    std::vector<const IndexFile*> files;
    for (const IndexFile& f : index.files) files.push_back(&f);
    return files;
}

// Whether some installed version kept the index to patch from.
bool canPatch(const std::string& dir) {
    auto entries = listFolder(joinPath(dir, "indexes"));
    if (!entries) return false;
    for (const FolderEntry& e : *entries)
        if (!e.folder && isDir(joinPath(dir, "versions", e.name))) return true;
    return false;
}

Result<> keepIndex(System& sys, const std::string& dir, const std::string& version, std::string_view text) {
    TRY(makeDirs(joinPath(dir, "indexes")));
    return sys.writeFileAtomic(keptIndexPath(dir, version), text);
}

}  // namespace

std::string keptIndexPath(const std::string& dir, const std::string& version) {
    return joinPath(dir, "indexes", version);
}

std::string chunkCachePath(const std::string& dir, const std::string& version) {
    return joinPath(dir, "chunks", version);
}

void removeStaleChunks(const std::string& dir, const std::string& installing) {
    const std::string chunks = joinPath(dir, "chunks");
    if (auto entries = listFolder(chunks))
        for (const FolderEntry& e : *entries)
            if (e.name != installing) (void)removeAll(joinPath(chunks, e.name));
    const std::string own = chunkCachePath(dir, installing);
    if (auto entries = listFolder(own))
        for (const FolderEntry& e : *entries)
            if (isTempName(e.name, "chunk-")) (void)removeFile(joinPath(own, e.name));
}

void pruneIndexes(const std::string& dir) {
    const std::string indexes = joinPath(dir, "indexes");
    if (auto entries = listFolder(indexes))
        for (const FolderEntry& e : *entries)
            if (!isDir(joinPath(dir, "versions", e.name)) || !isPlainVersion(e.name))
                (void)removeAll(joinPath(indexes, e.name));
}

Result<std::string> fetchIndex(const HttpClient& client, const IndexRef& ref) {
    std::string text;
    const auto onResponse = [&](const Response& r) -> Result<> {
        if (r.status != 200) return fail(statusFailure("index: " + r.statusText));
        // A large build's index would otherwise take up to twice its size.
        if (r.contentLength > 0 && r.contentLength <= int64_t(kLargestIndex)) text.reserve(size_t(r.contentLength));
        return {};
    };
    const auto onData = [&](std::string_view data) -> Result<> {
        if (text.size() + data.size() > kLargestIndex)
            return fail("index: larger than " + std::to_string(kLargestIndex) + " bytes");
        text.append(data);
        return {};
    };
    TRY(client.withoutTimeout().get(ref.url, {}, onResponse, onData));
    if (auto same = checkDigest(TRY(sha256Hex(text)), ref.sha256); !same)
        return fail(Error::wrap("index: ", same.error()));
    return text;
}

ChunkSources installedSources(const std::string& dir, const std::string& version, const std::string& skip) {
    ChunkSources sources(chunkCachePath(dir, version));
    auto entries = listFolder(joinPath(dir, "indexes"));
    if (!entries) return sources;
    for (const FolderEntry& e : *entries) {
        if (e.folder || e.name == skip || !isPlainVersion(e.name)) continue;
        const std::string versionDir = joinPath(dir, "versions", e.name);
        if (!isDir(versionDir)) continue;
        // Anyone may have changed it; what it says is checked as it is read.
        auto text = readRegularFile(keptIndexPath(dir, e.name), kLargestIndex);
        if (!text) continue;
        auto index = parseIndex(*text);
        if (!index) {
            logLine("ignoring the index of " + e.name + " (" + index.error().text() + ")");
            continue;
        }
        sources.addVersion(versionDir, std::make_shared<const BuildIndex>(std::move(*index)));
    }
    return sources;
}

Result<> patchInstall(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build) {
    if (!isPlainVersion(version)) return fail("bad version in the manifest: " + quote(version));
    const std::string text = TRY(fetchIndex(sys.http(), *build.index));
    const BuildIndex index = TRY(parseIndex(text));
    ChunkSources sources = installedSources(dir, version);

    const std::vector<const IndexFile*> files = allFiles(index);
    const std::vector<ChunkRef> wanted = chunksToFetch(files, sources);
    FetchCount count{0, storedBytes(wanted)};
    logLine("patching: fetching " + std::to_string(wanted.size()) + " chunks, " + std::to_string(count.total) +
            " bytes");
    TRY(fetchChunks(sys.http(), build.index->store, wanted, sources.cacheDir(), progress, count));

    progress.status("Putting Quillhaven " + version + " together...");
    const std::string staging = joinPath(dir, "versions", version + ".partial");
    (void)sys.removeAll(staging);
    StagingGuard guard{sys, staging};
    TRY(makeDirs(staging));
    // A chunk an installed file no longer holds as its index says is fetched
    // after all, and the files that needed it are written again.
    ChunkSet missing;
    std::vector<const IndexFile*> incomplete;
    for (const IndexFile* f : files) {
        TRY(checkStop());
        if (!TRY(assembleFile(TRY(inside(staging, f->path)), *f, sources, missing))) incomplete.push_back(f);
    }
    if (!incomplete.empty()) {
        const std::vector<ChunkRef> more = chunksToFetch(incomplete, sources, missing);
        count.total += storedBytes(more);
        TRY(fetchChunks(sys.http(), build.index->store, more, sources.cacheDir(), progress, count));
        for (const IndexFile* f : incomplete) {
            missing.clear();
            if (!TRY(assembleFile(TRY(inside(staging, f->path)), *f, sources, missing)))
                return fail("the chunks of " + f->path + " can't be had");
        }
    }
    ArchiveLinks links(staging);
    for (const IndexLink& l : index.links) TRY(links.add(LinkKind::symbolic, TRY(inside(staging, l.path)), l.path, l.target));
    for (const SkippedLink& link : TRY(links.make())) logLine("skipped " + describe(link));

    guard.path.clear();
    TRY(moveIntoPlace(sys, dir, version, build.run));
    if (auto kept = keepIndex(sys, dir, version, text); !kept)
        logLine("couldn't keep the index of " + version + " (" + kept.error().text() + ")");
    return {};
}

Result<> installBuild(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build) {
    bool patched = false;
    if (build.index && canPatch(dir)) {
        auto done = patchInstall(sys, dir, version, progress, build);
        TRY(checkStop());
        if (done) patched = true;
        else logLine("patching failed (" + done.error().text() + "): downloading the whole build");
    }
    if (!patched) {
        TRY(install(sys, dir, version, progress, build));
        // The next update patches from this one.
        if (build.index) {
            Result<> kept;
            if (auto text = fetchIndex(sys.http(), *build.index)) kept = keepIndex(sys, dir, version, *text);
            else kept = std::unexpected(std::move(text).error());
            if (!kept) logLine("couldn't keep the index of " + version + " (" + kept.error().text() + ")");
        }
    }
    (void)sys.removeAll(chunkCachePath(dir, version));
    pruneIndexes(dir);
    return {};
}

}  // namespace quillhaven
