// index: cuts a build into chunks, adds the new ones to the chunk store and
// writes the build's index.

#include <zlib.h>

#include <cstdio>

#include "launcher/install/build_index.h"
#include "launcher/install/checksum.h"
#include "launcher/install/chunk_fetch.h"
#include "launcher/platform/files.h"
#include "publish/chunker.h"
#include "publish/commands.h"
#include "publish/usage.h"

namespace quillhaven {

namespace {

struct Counts {
    size_t chunks = 0, added = 0;
    int64_t addedBytes = 0;
};

// Raw deflate, as the launcher inflates it.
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

// The chunk in the store, added when it isn't there yet.
Result<ChunkRef> store(const std::string& storeDir, std::string_view bytes, Counts& counts) {
    ChunkRef chunk{.sha256 = TRY(sha256Hex(bytes)), .size = static_cast<int64_t>(bytes.size())};
    const std::string path = joinPath(storeDir, chunkUrl("", chunk));
    ++counts.chunks;
    if (auto info = fileInfo(path); info && info->kind == FileKind::file) {
        chunk.stored = info->size;
        return chunk;
    }
    const std::string stored = TRY(deflateChunk(bytes));
    chunk.stored = static_cast<int64_t>(stored.size());
    TRY(makeDirs(dirName(path)));
    TRY(writeFileAtomic(path, stored, kFilePermissions));
    ++counts.added;
    counts.addedBytes += chunk.stored;
    return chunk;
}

Result<IndexFile> indexFile(const std::string& path, const std::string& name, const FileInfo& info,
                            const std::string& storeDir, Counts& counts) {
    IndexFile file{.path = name, .mode = static_cast<uint32_t>(info.perms & Permissions::all), .size = 0};
    Fd fd = TRY(openRegularFile(path));
    std::string buf(2 * kLargestCut, '\0');
    size_t start = 0, end = 0;
    bool eof = false;
    while (true) {
        // Keep at least one largest chunk ahead of the cut, or the file's rest.
        if (!eof && end - start < kLargestCut) {
            std::copy(buf.begin() + static_cast<ptrdiff_t>(start), buf.begin() + static_cast<ptrdiff_t>(end), buf.begin());
            end -= start;
            start = 0;
            while (!eof && end < buf.size()) {
                const size_t n = TRY(readSome(fd.get(), buf.data() + end, buf.size() - end, path));
                eof = n == 0;
                end += n;
            }
        }
        if (start == end) break;
        const size_t cut = nextCut(std::string_view(buf).substr(start, end - start));
        file.chunks.push_back(TRY(store(storeDir, std::string_view(buf).substr(start, cut), counts)));
        file.size += static_cast<int64_t>(cut);
        start += cut;
    }
    return file;
}

// Every file and link below folder, by name, folders entered.
Result<> walk(const std::string& root, const std::string& below, const std::string& storeDir, BuildIndex& index,
              Counts& counts) {
    const std::string folder = joinPath(root, below);
    for (const FolderEntry& e : TRY(listFolder(folder))) {
        const std::string name = below.empty() ? e.name : below + "/" + e.name;
        const std::string path = joinPath(root, name);
        const FileInfo info = TRY(fileInfo(path, Links::keep));
        if (info.kind == FileKind::folder) TRY(walk(root, name, storeDir, index, counts));
        else if (info.kind == FileKind::link) index.links.push_back({name, TRY(readLink(path))});
        else if (info.kind == FileKind::file) index.files.push_back(TRY(indexFile(path, name, info, storeDir, counts)));
        else return fail(path + " is neither a file, a folder nor a link");
    }
    return {};
}

}  // namespace

int indexCommand(const Args& args) {
    std::string build, storeDir, output;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--store" || a == "-o" || a == "--output") && i + 1 < args.size()) {
            (a == "--store" ? storeDir : output) = args[++i];
        } else if (a.starts_with("-")) {
            return usageMistake("index: unknown option " + quote(a));
        } else if (build.empty()) {
            build = a;
        } else {
            return usageMistake("index: one build folder only");
        }
    }
    if (build.empty() || storeDir.empty() || output.empty())
        return usageMistake("index needs a build folder, --store and -o");
    if (!isDir(build)) return failure(Error(build + " is not a folder"));
    BuildIndex index;
    Counts counts;
    if (auto walked = walk(build, "", storeDir, index, counts); !walked) return failure(walked.error());
    if (auto ok = writeFileAtomic(output, writeIndex(index), kFilePermissions); !ok) return failure(ok.error());
    std::printf("wrote %s: %zu files, %zu links, %zu chunks, %zu new in the store (%lld bytes)\n", output.c_str(),
                index.files.size(), index.links.size(), counts.chunks, counts.added,
                static_cast<long long>(counts.addedBytes));
    return 0;
}

}  // namespace quillhaven
