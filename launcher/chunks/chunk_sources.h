// Where a build's chunks can be had without the network: the installed
// versions' files, at the offsets their indexes give, and the chunks an
// update has fetched so far. Every read is checked against the chunk's
// hash, since a player or a mod may have changed those files.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/chunks/build_index.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// Chunk hashes, in one sorted vector: 32 bytes each, where a node set took
// about three times as much. Hashes added are sorted in at the next lookup.
class ChunkSet {
public:
    void insert(const ChunkHash& hash) { hashes_.push_back(hash); }
    bool contains(const ChunkHash& hash) const;
    bool empty() const { return hashes_.empty(); }
    void clear();

private:
    mutable std::vector<ChunkHash> hashes_;
    // How many of them, at the front, are sorted and each there once.
    mutable size_t sorted_ = 0;
};

class ChunkSources {
public:
    // Chunks fetched from the store are kept as cacheDir/<sha256>.
    explicit ChunkSources(std::string cacheDir) : cacheDir_(std::move(cacheDir)) {}

    // The files of the version in versionDir, as its index lists them. Paths
    // leading outside versionDir are left out.
    void addVersion(const std::string& versionDir, std::shared_ptr<const BuildIndex> index);
    // Whether some place may hold the chunk (whether it really does shows
    // when it is read).
    bool mayHave(const ChunkRef& chunk) const;
    // The chunk's bytes from the first place that holds them as its hash
    // says; false when none does.
    Result<bool> read(const ChunkRef& chunk, std::string& bytes) const;
    // The same from one file at an offset.
    static bool readAt(const std::string& path, int64_t offset, const ChunkRef& chunk, std::string& bytes);

    const std::string& cacheDir() const { return cacheDir_; }

private:
    // A chunk in one of a version's files: 8 bytes, its hash, size and
    // file's path staying in the index.
    struct Place {
        uint32_t file;
        uint32_t chunk;
    };
    struct Version {
        std::string dir;
        std::shared_ptr<const BuildIndex> index;
        // Sorted by the chunks' hashes.
        std::vector<Place> places;
        // The offset of every kStride-th chunk of each file, the file's
        // first at firstOffset[file]: the rest are added up from there.
        static constexpr uint32_t kStride = 16;
        std::vector<int64_t> offsets;
        std::vector<uint32_t> firstOffset;

        const ChunkRef& chunkAt(const Place& p) const { return index->files[p.file].chunks[p.chunk]; }
        int64_t offsetOf(const Place& p) const;
        // The places holding the chunk with hash.
        std::span<const Place> find(const ChunkHash& hash) const;
    };
    std::string cacheDir_;
    std::vector<Version> versions_;
};

// Writes the file at path from its chunks, with the index's mode (and
// 0644). A chunk no source holds is added to missing, and the file is then
// left incomplete: the result says whether it is whole. Each chunk's size is
// added to written once it is written or found missing.
Result<bool> assembleFile(const std::string& path, const IndexFile& file, const ChunkSources& sources,
                          ChunkSet& missing, Tally& written);

// The chunks of files, each once, that no source may hold.
std::vector<ChunkRef> chunksToFetch(const std::vector<const IndexFile*>& files, const ChunkSources& sources,
                                    const ChunkSet& alsoFetch = {});

}  // namespace quillhaven
