#include "publish/indexer.h"

#include <zlib.h>

#include <algorithm>

#include "launcher/install/checksum.h"
#include "launcher/install/chunk_fetch.h"
#include "publish/chunker.h"

namespace quillhaven {

namespace {

struct Walk {
    const std::string& root;
    const std::string& storeDir;
    StoreAdditions& additions;
    BuildSink* sink;
    BuildIndex index;
};

// The chunk in the store, added when it isn't there yet.
Result<ChunkRef> store(Walk& w, std::string_view bytes) {
    ChunkRef chunk{.sha256 = TRY(sha256Hex(bytes)), .size = static_cast<int64_t>(bytes.size())};
    const std::string path = joinPath(w.storeDir, chunkUrl("", chunk));
    ++w.additions.chunks;
    if (auto info = fileInfo(path); info && info->kind == FileKind::file) {
        chunk.stored = info->size;
        return chunk;
    }
    const std::string stored = TRY(deflateChunk(bytes));
    chunk.stored = static_cast<int64_t>(stored.size());
    TRY(makeDirs(dirName(path)));
    TRY(writeFileAtomic(path, stored, kFilePermissions));
    w.additions.added.push_back(path);
    w.additions.addedBytes += chunk.stored;
    return chunk;
}

Result<IndexFile> indexFile(Walk& w, const std::string& path, const std::string& name, const FileInfo& info) {
    IndexFile file{.path = name, .mode = static_cast<uint32_t>(info.perms & Permissions::all), .size = 0};
    if (w.sink) TRY(w.sink->file(name, info));
    Fd fd = TRY(openRegularFile(path));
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
            while (!eof && end < buf.size()) {
                const size_t n = TRY(readSome(fd.get(), buf.data() + end, buf.size() - end, path));
                if (w.sink && n > 0) TRY(w.sink->bytes(std::string_view(buf).substr(end, n)));
                eof = n == 0;
                end += n;
            }
        }
        if (start == end) break;
        const size_t cut = nextCut(std::string_view(buf).substr(start, end - start));
        file.chunks.push_back(TRY(store(w, std::string_view(buf).substr(start, cut))));
        file.size += static_cast<int64_t>(cut);
        start += cut;
    }
    return file;
}

Result<> walk(Walk& w, const std::string& below) {
    for (const FolderEntry& e : TRY(listFolder(joinPath(w.root, below)))) {
        const std::string name = below.empty() ? e.name : below + "/" + e.name;
        const std::string path = joinPath(w.root, name);
        const FileInfo info = TRY(fileInfo(path, Links::keep));
        if (info.kind == FileKind::folder) {
            TRY(walk(w, name));
        } else if (info.kind == FileKind::link) {
            const std::string target = TRY(readLink(path));
            if (w.sink) TRY(w.sink->link(name, target));
            w.index.links.push_back({name, target});
        } else if (info.kind == FileKind::file) {
            w.index.files.push_back(TRY(indexFile(w, path, name, info)));
        } else {
            return fail(path + " is neither a file, a folder nor a link");
        }
    }
    return {};
}

}  // namespace

Result<std::string> deflateChunk(std::string_view bytes) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("deflate: can't start");
    std::string out(deflateBound(&z, bytes.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (r != Z_STREAM_END) return fail("deflate: failed");
    return out;
}

Result<BuildIndex> indexBuild(const std::string& build, const std::string& storeDir, StoreAdditions& additions,
                              BuildSink* sink) {
    Walk w{build, storeDir, additions, sink, {}};
    TRY(walk(w, ""));
    return std::move(w.index);
}

}  // namespace quillhaven
