#include "launcher/chunks/chunk_sources.h"

#include "launcher/archive/extract.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/transfer/checksum.h"

namespace quillhaven {

namespace {

bool fill(const Fd& fd, const std::string& path, int64_t offset, std::string& bytes) {
    size_t got = 0;
    while (got < bytes.size()) {
        auto n = readSomeAt(fd.get(), bytes.data() + got, bytes.size() - got, offset + static_cast<int64_t>(got), path);
        if (!n || *n == 0) return false;
        got += *n;
    }
    return true;
}

bool matches(const std::string& bytes, const ChunkRef& chunk) {
    auto hash = sha256Hex(bytes);
    return hash && ChunkHash(*hash) == chunk.sha256;
}

}  // namespace

void ChunkSources::addVersion(const std::string& versionDir, std::shared_ptr<const BuildIndex> index) {
    for (const IndexFile& f : index->files) {
        auto path = inside(versionDir, f.path);
        if (!path) continue;
        paths_.push_back(std::make_unique<std::string>(std::move(*path)));
        int64_t offset = 0;
        for (const ChunkRef& c : f.chunks) {
            places_.emplace(c.sha256, Place{paths_.back().get(), offset});
            offset += c.size;
        }
    }
    indexes_.push_back(std::move(index));
}

bool ChunkSources::mayHave(const ChunkRef& chunk) const {
    return places_.contains(chunk.sha256) || fileInfo(joinPath(cacheDir_, chunk.sha256.hex())).has_value();
}

bool ChunkSources::readAt(const std::string& path, int64_t offset, const ChunkRef& chunk, std::string& bytes) {
    // A FIFO or a device a player put there must not hold the update up.
    auto fd = openRegularFile(path);
    if (!fd) return false;
    bytes.resize(static_cast<size_t>(chunk.size));
    return fill(*fd, path, offset, bytes) && matches(bytes, chunk);
}

Result<bool> ChunkSources::read(const ChunkRef& chunk, std::string& bytes) const {
    const std::string cached = joinPath(cacheDir_, chunk.sha256.hex());
    if (readAt(cached, 0, chunk, bytes)) return true;
    // A damaged copy would be read again and again.
    (void)removeFile(cached);
    auto [from, to] = places_.equal_range(chunk.sha256);
    for (auto it = from; it != to; ++it)
        if (readAt(*it->second.path, it->second.offset, chunk, bytes)) return true;
    return false;
}

Result<bool> assembleFile(const std::string& path, const IndexFile& file, const ChunkSources& sources,
                          ChunkSet& missing, Tally& written) {
    TRY(makeDirs(dirName(path)));
    Fd fd = TRY(createFile(path, Permissions(file.mode | 0644) & Permissions::all));
    std::string bytes;
    bool whole = true;
    for (const ChunkRef& c : file.chunks) {
        // A large file takes long to write: a stop is seen within one chunk.
        TRY(checkStop());
        if (!TRY(sources.read(c, bytes))) {
            missing.insert(c.sha256);
            whole = false;
        } else if (whole) {
            TRY(writeAll(fd.get(), bytes, path));
        }
        written.add(c.size);
    }
    if (whole) startWriteBack(fd);
    TRY(fd.close(path));
    return whole;
}

std::vector<ChunkRef> chunksToFetch(const std::vector<const IndexFile*>& files, const ChunkSources& sources,
                                    const ChunkSet& alsoFetch) {
    std::vector<ChunkRef> out;
    ChunkSet seen;
    for (const IndexFile* f : files)
        for (const ChunkRef& c : f->chunks)
            if (seen.insert(c.sha256).second && (alsoFetch.contains(c.sha256) || !sources.mayHave(c))) out.push_back(c);
    return out;
}

}  // namespace quillhaven
