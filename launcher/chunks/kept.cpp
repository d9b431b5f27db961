/*
 * Looks after two folders under dir: chunks, with a cache for each version, and indexes, with an
 * index file for each. Both are checked by ownFolder before they are listed or written, so a link
 * put in their place is not followed. An index saved by keepIndex is what installedSources later
 * reads to offer that version's files as a source of chunks, while removeStaleChunks and
 * pruneIndexes clear out leftovers. fetchIndex downloads an index and gives it out only once its
 * digest matched.
 */
#include "launcher/chunks/kept.h"

#include <optional>

#include "launcher/chunks/build_index.h"
#include "launcher/manifest/version_name.h"
#include "launcher/platform/files.h"
#include "launcher/platform/log.h"
#include "launcher/transfer/checksum.h"

namespace quillhaven {

namespace {

// name in parent when it is a folder of the launcher's own, or not there
// yet. Anything else a player put there, a link to another folder above
// all, is left alone: never listed, written into or emptied.
Result<std::string> ownFolder(const std::string& parent, std::string_view name) {
    const std::string path = joinPath(parent, name);
    auto info = fileInfo(path, Links::keep);
    // A missing folder is no error: its path comes back for the caller to make, as keepIndex does.
    // Other failures are passed on, since what is there is then unknown.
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

}  // namespace

Result<std::string> ownChunkCache(const std::string& dir, const std::string& version) {
    // The version becomes a folder name below chunks, so it is refused before any path is built
    // from it.
    if (!isPlainVersion(version)) return fail("bad version in the manifest: " + quote(version));
    return ownFolder(TRY(ownFolder(dir, "chunks")), version);
}

void keepIndex(System& sys, const std::string& dir, const std::string& version, const BuildIndex& index) {
    // The lambda gives TRY something to return from: a failure at either step ends up in kept and
    // is only logged, so the caller goes on regardless.
    auto kept = [&]() -> Result<> {
        TRY(makeDirs(TRY(ownFolder(dir, "indexes"))));
        return sys.writeFileAtomic(keptIndexPath(dir, version),
                                   [&](const ByteSink& put) { return writeIndex(index, put); });
    }();
    if (!kept) logLine("couldn't keep the index of " + version + " (" + kept.error().text() + ")");
}

std::string keptIndexPath(const std::string& dir, const std::string& version) {
    return joinPath(dir, "indexes", version);
}

std::string chunkCachePath(const std::string& dir, const std::string& version) {
    return joinPath(dir, "chunks", version);
}

void removeStaleChunks(const std::string& dir, const std::string& installing) {
    auto chunks = ownFolder(dir, "chunks");
    for (const FolderEntry& e : entriesOf(chunks))
        if (e.name != installing) (void)removeAll(joinPath(*chunks, e.name));
    // An empty name spares no entry in the loop above, so there is no cache left to tidy.
    if (installing.empty()) return;
    auto own = ownChunkCache(dir, installing);
    for (const FolderEntry& e : entriesOf(own))
        if (isTempName(e.name, "chunk-")) (void)removeFile(joinPath(*own, e.name));
}

void pruneIndexes(const std::string& dir) {
    auto indexes = ownFolder(dir, "indexes");
    // An index stays only when versions has a folder of the same name and that name is a plain
    // version. updateLeftoversFound makes the same test, so the two must change together.
    for (const FolderEntry& e : entriesOf(indexes))
        if (!isDir(joinPath(dir, "versions", e.name)) || !isPlainVersion(e.name))
            (void)removeAll(joinPath(*indexes, e.name));
}

bool updateLeftoversFound(const std::string& dir) {
    // Any entry counts, even the cache of a version that removeStaleChunks would be told to keep.
    if (!entriesOf(ownFolder(dir, "chunks")).empty()) return true;
    for (const FolderEntry& e : entriesOf(ownFolder(dir, "indexes")))
        if (!isDir(joinPath(dir, "versions", e.name)) || !isPlainVersion(e.name)) return true;
    return false;
}

Result<BuildIndex> fetchIndex(const HttpClient& client, const IndexRef& ref) {
    Sha256 hash = TRY(Sha256::start("index"));
    IndexReader reader;
    // A damaged download must read as one, not as a bad index: the rest is
    // still hashed once the reader has refused a line.
    std::optional<Error> unreadable;
    size_t size = 0;
    const auto onResponse = [&](const Response& r) -> Result<> {
        if (r.status != 200) return fail(statusFailure("index: " + r.statusText));
        return {};
    };
    const auto onData = [&](std::string_view data) -> Result<> {
        size += data.size();
        // Checked before the piece is used, so the one that crosses the limit reaches neither the
        // hash nor the reader.
        if (size > kLargestIndex) return fail("index: larger than " + std::to_string(kLargestIndex) + " bytes");
        hash.add(data);
        if (auto added = reader.add(data); !added && !unreadable) unreadable = added.error();
        return {};
    };
    TRY(client.withoutTimeout().get(ref.url, {}, onResponse, onData));
    if (auto same = checkDigest(TRY(hash.hex()), ref.sha256); !same) return fail(Error::wrap("index: ", same.error()));
    if (unreadable) return fail(std::move(*unreadable));
    return reader.finish();
}

ChunkSources installedSources(const std::string& dir, const std::string& version, const std::string& skip) {
    ChunkSources sources(chunkCachePath(dir, version));
    for (const FolderEntry& e : entriesOf(ownFolder(dir, "indexes"))) {
        // repairFromIndex skips the version it repairs and adds it afterwards with the index it
        // has just fetched.
        if (e.folder || e.name == skip || !isPlainVersion(e.name)) continue;
        const std::string versionDir = joinPath(dir, "versions", e.name);
        if (!isDir(versionDir)) continue;
        // Anyone may have changed it; what it says is checked as it is read.
        auto index = readIndexFile(keptIndexPath(dir, e.name));
        // The text decides what is logged: an error starting with "bad index" is, any other passes
        // silently, so rewording that message would change the log.
        if (!index && !index.error().text().starts_with("bad index")) continue;
        if (!index) {
            logLine("ignoring the index of " + e.name + " (" + index.error().text() + ")");
            continue;
        }
        sources.addVersion(versionDir, std::make_shared<const BuildIndex>(std::move(*index)));
    }
    return sources;
}

bool patchableVersionFound(const std::string& dir) {
    // Looks at names only and opens no index, so true doesn't promise that installedSources will
    // find a readable one.
    for (const FolderEntry& e : entriesOf(ownFolder(dir, "indexes")))
        if (!e.folder && isDir(joinPath(dir, "versions", e.name))) return true;
    return false;
}

}  // namespace quillhaven
