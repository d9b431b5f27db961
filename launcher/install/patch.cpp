/*
 * Installs a build either by patching, from chunks that installed versions hold or its store
 * supplies, or by unpacking its whole archive. installBuild chooses: patchInstall runs first when
 * the build has an index and canPatch finds a kept one, and a failure there other than a stop
 * leads to install. patchInstall checks the fetched index, fetches what installedSources lacks
 * into the version's chunk cache, writes the files in a staging folder and moves that into place.
 * The steps share their state on disk, in indexes and chunks, and ownFolder vets those folders
 * before their entries are listed or new ones written.
 */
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

// An empty list gives 0, so a build whose chunks are all at hand starts with nothing to fetch.
int64_t storedBytes(const std::vector<ChunkRef>& chunks) {
    int64_t total = 0;
    for (const ChunkRef& c : chunks) total += c.stored;
    return total;
}

// The pointers lead into index.files, so index must outlive the result and its list must not
// change meanwhile.
std::vector<const IndexFile*> allFiles(const BuildIndex& index) {
    std::vector<const IndexFile*> files;
    for (const IndexFile& f : index.files) files.push_back(&f);
    return files;
}

// name in parent when it is a folder of the launcher's own, or not there
// yet. Anything else a player put there, a link to another folder above
// all, is left alone: never listed, written into or emptied.
Result<std::string> ownFolder(const std::string& parent, std::string_view name) {
    const std::string path = joinPath(parent, name);
    // Links::keep reports a link as a link, not as what it leads to, so a link to a folder fails
    // the kind check below.
    auto info = fileInfo(path, Links::keep);
    // A missing folder counts as success: a caller that gets a path back can't assume that it
    // exists.
    if (!info && info.error().is(std::errc::no_such_file_or_directory)) return path;
    if (!info) return fail(std::move(info).error());
    if (info->kind != FileKind::folder) return fail(path + " is not a folder of the launcher's: left alone");
    return path;
}

// The entries of such a folder; none when it is missing, unreadable or not
// the launcher's.
std::vector<FolderEntry> entriesOf(const Result<std::string>& folder) {
    if (!folder) return {};
    auto entries = listFolder(*folder);
    return entries ? std::move(*entries) : std::vector<FolderEntry>{};
}

// Whether some installed version kept the index to patch from.
bool canPatch(const std::string& dir) {
    // Only names are compared here. An index that later proves unreadable still counts, and
    // installedSources then passes it over.
    for (const FolderEntry& e : entriesOf(ownFolder(dir, "indexes")))
        if (!e.folder && isDir(joinPath(dir, "versions", e.name))) return true;
    return false;
}

}  // namespace

StagingGuard::~StagingGuard() {
    // An empty path means that the guard has been released, as patchInstall does before the final
    // move.
    if (!path.empty()) (void)sys.removeAll(path);
}

// Both levels are checked, chunks first, so a link in place of either one gives an error instead
// of a path.
Result<std::string> ownChunkCache(const std::string& dir, const std::string& version) {
    return ownFolder(TRY(ownFolder(dir, "chunks")), version);
}

void keepIndex(System& sys, const std::string& dir, const std::string& version, std::string_view text) {
    // TRY returns from this lambda alone, so every failure ends in the one log line below and the
    // install still counts as done.
    auto kept = [&]() -> Result<> {
        TRY(makeDirs(TRY(ownFolder(dir, "indexes"))));
        return sys.writeFileAtomic(keptIndexPath(dir, version), text);
    }();
    if (!kept) logLine("couldn't keep the index of " + version + " (" + kept.error().text() + ")");
}

// Only builds the path, without looking at the disk; keepIndex and installedSources check the
// indexes folder before using it.
std::string keptIndexPath(const std::string& dir, const std::string& version) {
    return joinPath(dir, "indexes", version);
}

std::string chunkCachePath(const std::string& dir, const std::string& version) {
    return joinPath(dir, "chunks", version);
}

void removeStaleChunks(const std::string& dir, const std::string& installing) {
    auto chunks = ownFolder(dir, "chunks");
    // When chunks is an error entriesOf gives no entries, so *chunks is never reached in the loop.
    for (const FolderEntry& e : entriesOf(chunks))
        if (e.name != installing) (void)removeAll(joinPath(*chunks, e.name));
    // With no version being installed, the loop above has spared nothing, and there is no cache to
    // tidy.
    if (installing.empty()) return;
    auto own = ownChunkCache(dir, installing);
    for (const FolderEntry& e : entriesOf(own))
        if (isTempName(e.name, "chunk-")) (void)removeFile(joinPath(*own, e.name));
}

void pruneIndexes(const std::string& dir) {
    auto indexes = ownFolder(dir, "indexes");
    for (const FolderEntry& e : entriesOf(indexes))
        if (!isDir(joinPath(dir, "versions", e.name)) || !isPlainVersion(e.name))
            (void)removeAll(joinPath(*indexes, e.name));
}

// Applies the same test as pruneIndexes, and the two must stay in step, or this would go on
// reporting entries that pruning keeps.
bool updateLeftoversFound(const std::string& dir) {
    if (!entriesOf(ownFolder(dir, "chunks")).empty()) return true;
    for (const FolderEntry& e : entriesOf(ownFolder(dir, "indexes")))
        if (!isDir(joinPath(dir, "versions", e.name)) || !isPlainVersion(e.name)) return true;
    return false;
}

Result<std::string> fetchIndex(const HttpClient& client, const IndexRef& ref) {
    std::string text;
    const auto onResponse = [&](const Response& r) -> Result<> {
        if (r.status != 200) return fail(statusFailure("index: " + r.statusText));
        // A large build's index would otherwise take up to twice its size.
        if (r.contentLength > 0 && r.contentLength <= int64_t(kLargestIndex)) text.reserve(size_t(r.contentLength));
        return {};
    };
    // The limit is tested before each append, whatever length the response announced: with 10
    // bytes of room left, a piece of 10 is taken and one of 11 ends the download.
    const auto onData = [&](std::string_view data) -> Result<> {
        if (text.size() + data.size() > kLargestIndex)
            return fail("index: larger than " + std::to_string(kLargestIndex) + " bytes");
        text.append(data);
        return {};
    };
    TRY(client.withoutTimeout().get(ref.url, {}, onResponse, onData));
    // The hash covers the whole text, so it is compared once the download is complete and before a
    // caller can parse any of it.
    if (auto same = checkDigest(TRY(sha256Hex(text)), ref.sha256); !same)
        return fail(Error::wrap("index: ", same.error()));
    return text;
}

ChunkSources installedSources(const std::string& dir, const std::string& version, const std::string& skip) {
    // patchInstall fetches into this same folder, which is how assembleFile, given only the
    // sources, finds the downloaded chunks.
    ChunkSources sources(chunkCachePath(dir, version));
    for (const FolderEntry& e : entriesOf(ownFolder(dir, "indexes"))) {
        // An empty skip, the default, equals no entry's name and so leaves no version out.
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

// build.index must be set, as it is used without a test; installBuild sees to that.
Result<> patchInstall(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build) {
    // The version becomes a folder name below chunks and versions, so it is checked before any
    // path is built from it.
    if (!isPlainVersion(version)) return fail("bad version in the manifest: " + quote(version));
    const std::string text = TRY(fetchIndex(sys.http(), *build.index));
    const BuildIndex index = TRY(parseIndex(text));
    const std::string cache = TRY(ownChunkCache(dir, version));
    ChunkSources sources = installedSources(dir, version);

    const std::vector<const IndexFile*> files = allFiles(index);
    const std::vector<ChunkRef> wanted = chunksToFetch(files, sources);
    FetchCount count{0, storedBytes(wanted)};
    logLine("patching: fetching " + std::to_string(wanted.size()) + " chunks, " + std::to_string(count.total) +
            " bytes");
    TRY(fetchChunks(sys.http(), build.index->store, wanted, cache, progress, count));

    progress.status("Putting Quillhaven " + version + " together...");
    // What an earlier run left under this name is cleared first, as anything still in it would be
    // moved into place with the build.
    const std::string staging = joinPath(dir, "versions", version + ".partial");
    (void)sys.removeAll(staging);
    // Set up before the folder is made, so that each early return below removes the half-built
    // tree.
    StagingGuard guard{sys, staging};
    TRY(makeDirs(staging));
    // A chunk an installed file no longer holds as its index says is fetched
    // after all, and the files that needed it are written again.
    ChunkSet missing;
    std::vector<const IndexFile*> incomplete;
    for (const IndexFile* f : files) {
        TRY(checkStop());
        // A false result is no error: the file lacks chunks, which are noted in missing, and it
        // waits for the second round.
        if (!TRY(assembleFile(TRY(inside(staging, f->path)), *f, sources, missing))) incomplete.push_back(f);
    }
    if (!incomplete.empty()) {
        const std::vector<ChunkRef> more = chunksToFetch(incomplete, sources, missing);
        // The total grows instead of starting over: 1000 bytes wanted at first and 200 more now
        // make 1200.
        count.total += storedBytes(more);
        TRY(fetchChunks(sys.http(), build.index->store, more, cache, progress, count));
        // This round is the last. A file still short of chunks fails the patch, and installBuild
        // turns to the archive.
        for (const IndexFile* f : incomplete) {
            missing.clear();
            if (!TRY(assembleFile(TRY(inside(staging, f->path)), *f, sources, missing)))
                return fail("the chunks of " + f->path + " can't be had");
        }
    }
    // Links are made once all files are written, so that writing a file can't pass through one of
    // the build's own links.
    ArchiveLinks links(staging);
    for (const IndexLink& l : index.links) TRY(links.add(LinkKind::symbolic, TRY(inside(staging, l.path)), l.path, l.target));
    for (const SkippedLink& link : TRY(links.make())) logLine("skipped " + describe(link));

    // Releases the guard: the staging folder is about to become the version and must not be
    // removed on return.
    guard.path.clear();
    TRY(moveIntoPlace(sys, dir, version, build.run));
    keepIndex(sys, dir, version, text);
    return {};
}

Result<> installBuild(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build) {
    bool patched = false;
    if (build.index && canPatch(dir)) {
        auto done = patchInstall(sys, dir, version, progress, build);
        // Comes before the result is looked at, because a stop also makes patchInstall fail and
        // would otherwise start the full download.
        TRY(checkStop());
        if (done) patched = true;
        else logLine("patching failed (" + done.error().text() + "): downloading the whole build");
    }
    if (!patched) {
        TRY(install(sys, dir, version, progress, build));
        // The next update patches from this one.
        if (build.index) {
            // The archive brings no index text along, so it is fetched here; failing to get it
            // costs only the next patch, not this install.
            if (auto text = fetchIndex(sys.http(), *build.index)) keepIndex(sys, dir, version, *text);
            else logLine("couldn't keep the index of " + version + " (" + text.error().text() + ")");
        }
    }
    // Reached only after a successful install; an earlier return leaves the fetched chunks for the
    // next attempt.
    if (auto cache = ownChunkCache(dir, version)) (void)sys.removeAll(*cache);
    pruneIndexes(dir);
    return {};
}

}  // namespace quillhaven
