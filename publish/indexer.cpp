/*
 * Splits the files of a build into chunks named by their hash, queues those the store lacks and
 * returns the index. listBuild walks the folders first, so an unusable name fails before any file
 * is read. indexBuild then takes the entries in order: indexFile cuts each file in a sliding
 * buffer and passes every piece to store. One Indexing carries the writer, the sink and the queued
 * hashes across all files, which is how repeats between files are found. The stored sizes of
 * queued chunks are filled in by a last pass, after the writer has finished.
 */
#include "publish/indexer.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "launcher/base/text.h"
#include "launcher/transfer/checksum.h"
#include "launcher/chunks/chunk_fetch.h"
#include "publish/chunker.h"
#include "publish/chunk_writer.h"

namespace quillhaven {

namespace {

struct Indexing {
    const std::string& storeDir;
    StoreAdditions& additions;
    // Null when nothing else takes the build, so each use tests it.
    BuildSink* sink;
    ChunkWriter writer;
    // The chunks this run queued, whose stored size comes when written.
    std::unordered_set<ChunkHash, ChunkHash::Hasher> queued;
};

// The chunk in the store, queued to be added when it isn't there yet; a
// queued chunk's stored size is filled in once the writer has finished.
Result<ChunkRef> store(Indexing& w, std::string_view bytes) {
    ChunkRef chunk{.sha256 = TRY(sha256Hex(bytes)), .size = static_cast<uint32_t>(bytes.size())};
    ++w.additions.chunks;
    // Must come before the look at the disk: a chunk queued earlier may not be written yet, and
    // would be queued again.
    if (w.queued.contains(chunk.sha256)) return chunk;
    const std::string path = joinPath(w.storeDir, chunkUrl("", chunk));
    if (auto info = fileInfo(path); info && info->kind == FileKind::file) {
        // Past what any reader takes, it stays so.
        chunk.stored = static_cast<uint32_t>(std::min<int64_t>(info->size, UINT32_MAX));
        return chunk;
    }
    const std::string folder = dirName(path);
    if (auto there = fileInfo(folder); !there && there.error().is(std::errc::no_such_file_or_directory)) {
        TRY(makeDirs(folder));
        w.additions.folders.push_back(folder);
    }
    // Path and hash are noted before the writer is called, so the path is in additions even when
    // add fails.
    w.additions.added.push_back(path);
    w.queued.insert(chunk.sha256);
    // The writer gets its own copy, because bytes points into indexFile's buffer, which is
    // overwritten by later reads.
    TRY(w.writer.add(path, std::string(bytes)));
    return chunk;
}

Result<IndexFile> indexFile(Indexing& w, const std::string& path, const std::string& name, const FileInfo& info) {
    // The size starts at 0 and grows with each cut, so it always equals the sum of the chunks,
    // even if the file changed after it was listed.
    IndexFile file{.path = name, .mode = static_cast<uint32_t>(info.perms & Permissions::all), .size = 0};
    if (w.sink) TRY(w.sink->file(name, info));
    Fd fd = TRY(openRegularFile(path));
    // Less than one largest cut is left when the buffer is refilled, so twice that size leaves
    // room for more than one further cut.
    std::string buf(2 * kLargestCut, '\0');
    size_t start = 0, end = 0;
    bool eof = false;
    while (true) {
        // Keep at least one largest chunk ahead of the cut, or the file's rest.
        if (!eof && end - start < kLargestCut) {
            std::copy(buf.begin() + static_cast<ptrdiff_t>(start), buf.begin() + static_cast<ptrdiff_t>(end),
                      buf.begin());
            end -= start;
            start = 0;
            // A read may return less than asked, so it repeats until the buffer is full or a read
            // of 0 bytes marks the end.
            while (!eof && end < buf.size()) {
                const size_t n = TRY(readSome(fd.get(), buf.data() + end, buf.size() - end, path));
                // The sink gets bytes as they are read, not as they are cut, so the tail moved to
                // the front isn't sent twice.
                if (w.sink && n > 0) TRY(w.sink->bytes(std::string_view(buf).substr(end, n)));
                eof = n == 0;
                end += n;
            }
        }
        // An empty file ends here at once, with no chunks and size 0.
        if (start == end) break;
        // The cut must be at least 1 byte, or the loop would never advance.
        const size_t cut = nextCut(std::string_view(buf).substr(start, end - start));
        file.chunks.push_back(TRY(store(w, std::string_view(buf).substr(start, cut))));
        file.size += static_cast<int64_t>(cut);
        start += cut;
    }
    return file;
}

// Whether s is whole UTF-8 characters only.
bool isUtf8(std::string_view s) {
    while (!s.empty()) {
        size_t len = 0;
        // The length tells a byte that can't be decoded from a kBadRune properly encoded in the
        // text, which is longer and allowed.
        if (decodeRune(s, &len) == kBadRune && len == 1) return false;
        s.remove_prefix(len);
    }
    return true;
}

constexpr const char* kUtf8Only = ": archives and indexes hold UTF-8 names only";

// Goes depth first, with below as the path under root. A folder adds only its contents, so an
// empty one leaves no trace in the index.
Result<> list(const std::string& root, const std::string& below, std::vector<BuildEntry>& entries) {
    for (const FolderEntry& e : TRY(listFolder(joinPath(root, below)))) {
        const std::string name = below.empty() ? e.name : below + "/" + e.name;
        const std::string path = joinPath(root, name);
        if (!isUtf8(e.name)) return fail(quote(path) + " is not named in UTF-8" + kUtf8Only);
        // Links are kept as links, so one that points to a folder isn't entered and a loop of
        // links can't trap the recursion.
        BuildEntry entry{.name = name, .info = TRY(fileInfo(path, Links::keep)), .target = ""};
        if (entry.info.kind == FileKind::folder) {
            TRY(list(root, name, entries));
            continue;
        }
        if (entry.info.kind == FileKind::link) {
            entry.target = TRY(readLink(path));
            if (!isUtf8(entry.target))
                return fail("the link " + quote(path) + " -> " + quote(entry.target) + " is not UTF-8" + kUtf8Only);
        } else if (entry.info.kind != FileKind::file) {
            return fail(path + " is neither a file, a folder nor a link");
        }
        entries.push_back(std::move(entry));
    }
    return {};
}

}  // namespace

Result<std::vector<BuildEntry>> listBuild(const std::string& build) {
    std::vector<BuildEntry> entries;
    TRY(list(build, "", entries));
    return entries;
}

Result<BuildIndex> indexBuild(const std::string& build, const std::vector<BuildEntry>& entries,
                              const std::string& storeDir, StoreAdditions& additions, BuildSink* sink) {
    Indexing w{storeDir, additions, sink, ChunkWriter(), {}};
    BuildIndex index;
    for (const BuildEntry& e : entries) {
        if (e.info.kind == FileKind::link) {
            if (sink) TRY(sink->link(e.name, e.target));
            index.links.push_back({e.name, e.target});
        } else {
            index.files.push_back(TRY(indexFile(w, joinPath(build, e.name), e.name, e.info)));
        }
    }
    TRY(w.writer.finish());
    additions.addedBytes = w.writer.storedBytes();
    // Each repeat of a chunk holds its own ChunkRef, so all are visited; those found in the store
    // already have their size from disk.
    for (IndexFile& file : index.files)
        for (ChunkRef& chunk : file.chunks)
            if (w.queued.contains(chunk.sha256)) chunk.stored = w.writer.storedSize(joinPath(storeDir, chunkUrl("", chunk)));
    return index;
}

}  // namespace quillhaven
