#include "launcher/chunks/chunk_sources.h"

#include <algorithm>
#include <numeric>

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

bool ChunkSet::contains(const ChunkHash& hash) const {
    if (sorted_ != hashes_.size()) {
        std::sort(hashes_.begin(), hashes_.end());
        hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
        sorted_ = hashes_.size();
    }
    return std::binary_search(hashes_.begin(), hashes_.end(), hash);
}

void ChunkSet::clear() {
    hashes_.clear();
    sorted_ = 0;
}

void ChunkSources::addVersion(const std::string& versionDir, std::shared_ptr<const BuildIndex> index) {
    Version v{.dir = versionDir, .index = std::move(index)};
    size_t chunks = 0, strides = 0;
    for (const IndexFile& f : v.index->files) {
        chunks += f.chunks.size();
        strides += (f.chunks.size() + Version::kStride - 1) / Version::kStride;
    }
    v.places.reserve(chunks);
    v.offsets.reserve(strides);
    v.firstOffset.reserve(v.index->files.size());
    for (uint32_t file = 0; file < v.index->files.size(); ++file) {
        const IndexFile& f = v.index->files[file];
        v.firstOffset.push_back(static_cast<uint32_t>(v.offsets.size()));
        if (!inside(versionDir, f.path)) continue;
        int64_t offset = 0;
        for (uint32_t chunk = 0; chunk < f.chunks.size(); ++chunk) {
            if (chunk % Version::kStride == 0) v.offsets.push_back(offset);
            v.places.push_back({file, chunk});
            offset += f.chunks[chunk].size;
        }
    }
    std::sort(v.places.begin(), v.places.end(),
              [&](const Place& a, const Place& b) { return v.chunkAt(a).sha256 < v.chunkAt(b).sha256; });
    versions_.push_back(std::move(v));
}

int64_t ChunkSources::Version::offsetOf(const Place& p) const {
    const std::vector<ChunkRef>& chunks = index->files[p.file].chunks;
    int64_t offset = offsets[firstOffset[p.file] + p.chunk / kStride];
    for (uint32_t c = p.chunk - p.chunk % kStride; c < p.chunk; ++c) offset += chunks[c].size;
    return offset;
}

std::span<const ChunkSources::Place> ChunkSources::Version::find(const ChunkHash& hash) const {
    struct ByHash {
        const Version& v;
        bool operator()(const Place& p, const ChunkHash& h) const { return v.chunkAt(p).sha256 < h; }
        bool operator()(const ChunkHash& h, const Place& p) const { return h < v.chunkAt(p).sha256; }
    };
    auto [from, to] = std::equal_range(places.begin(), places.end(), hash, ByHash{*this});
    return {from, to};
}

bool ChunkSources::mayHave(const ChunkRef& chunk) const {
    for (const Version& v : versions_)
        if (!v.find(chunk.sha256).empty()) return true;
    return fileInfo(joinPath(cacheDir_, chunk.sha256.hex())).has_value();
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
    for (const Version& v : versions_) {
        for (const Place& p : v.find(chunk.sha256))
            if (readAt(TRY(inside(v.dir, v.index->files[p.file].path)), v.offsetOf(p), chunk, bytes)) return true;
    }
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
    // Those no source may hold, in the files' order: in an update, few,
    // however large the build.
    std::vector<const ChunkRef*> wanted;
    for (const IndexFile* f : files)
        for (const ChunkRef& c : f->chunks)
            if (alsoFetch.contains(c.sha256) || !sources.mayHave(c)) wanted.push_back(&c);
    // Each listed once, where it first appears.
    std::vector<uint32_t> byHash(wanted.size());
    std::iota(byHash.begin(), byHash.end(), 0);
    std::stable_sort(byHash.begin(), byHash.end(),
                     [&](uint32_t a, uint32_t b) { return wanted[a]->sha256 < wanted[b]->sha256; });
    std::vector<bool> first(wanted.size());
    size_t count = 0;
    for (size_t i = 0; i < byHash.size(); ++i)
        if (i == 0 || wanted[byHash[i]]->sha256 != wanted[byHash[i - 1]]->sha256) {
            first[byHash[i]] = true;
            ++count;
        }
    std::vector<ChunkRef> out;
    out.reserve(count);
    for (size_t i = 0; i < wanted.size(); ++i)
        if (first[i]) out.push_back(*wanted[i]);
    return out;
}

}  // namespace quillhaven
