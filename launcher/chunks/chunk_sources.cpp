/*
 * Finds a chunk's bytes in files already on the disk and accepts them only when they hash to what
 * was asked for. addVersion turns an index into a list of places sorted by hash; read searches
 * that list in each version, in the order they were added, and tries every match through readAt. A
 * place that can't be opened, ends early or holds other bytes just leads to the next one.
 */
#include "launcher/chunks/chunk_sources.h"

#include <algorithm>

#include "launcher/archive/extract.h"
#include "launcher/platform/files.h"
#include "launcher/transfer/checksum.h"

namespace quillhaven {

namespace {

bool fill(const Fd& fd, const std::string& path, int64_t offset, std::string& bytes) {
    size_t got = 0;
    // A read may return less than asked, so each goes on from where the last one ended; 0 means
    // the file ended before the chunk did.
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
    Version v{.dir = versionDir, .index = std::move(index)};
    size_t chunks = 0, strides = 0;
    for (const IndexFile& f : v.index->files) {
        chunks += f.chunks.size();
        // Rounded up: 17 chunks need 2 offsets.
        strides += (f.chunks.size() + Version::kStride - 1) / Version::kStride;
    }
    v.places.reserve(chunks);
    v.offsets.reserve(strides);
    v.firstOffset.reserve(v.index->files.size());
    for (uint32_t file = 0; file < v.index->files.size(); ++file) {
        const IndexFile& f = v.index->files[file];
        // Pushed even for a file skipped below, since firstOffset is looked up by the file's
        // number in the index; such a file gets no places, so nothing asks for its offsets.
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
    // For chunk 35 this starts from the file's third kept offset (35 / 16 = 2), that of chunk 32,
    // and the loop adds the sizes of chunks 32 to 34.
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

bool ChunkSources::readAt(const std::string& path, int64_t offset, const ChunkRef& chunk, std::string& bytes) {
    // A FIFO or a device a player put there must not hold the update up.
    auto fd = openRegularFile(path);
    if (!fd) return false;
    // The size tells fill how much to read; bytes is overwritten even when the result is false.
    bytes.resize(static_cast<size_t>(chunk.size));
    return fill(*fd, path, offset, bytes) && matches(bytes, chunk);
}

Result<bool> ChunkSources::read(const ChunkRef& chunk, std::string& bytes) const {
    for (const Version& v : versions_) {
        for (const Place& p : v.find(chunk.sha256))
            if (readAt(TRY(inside(v.dir, v.index->files[p.file].path)), v.offsetOf(p), chunk, bytes)) return true;
    }
    return false;
}

}  // namespace quillhaven
