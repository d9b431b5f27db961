// Where a build's chunks can be had without the network, the seeds of a
// version being made: files already on the disk, at the offsets an index
// gives them. Every read is checked against the chunk's hash, since a
// player or a mod may have changed those files.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/chunks/build_index.h"

namespace quillhaven {

class ChunkSources {
public:
    // The files of the tree in versionDir, as index lists them. Paths
    // leading outside versionDir are left out.
    void addVersion(const std::string& versionDir, std::shared_ptr<const BuildIndex> index);
    // The chunk's bytes from the first place that holds them as its hash
    // says; false when none does.
    Result<bool> read(const ChunkRef& chunk, std::string& bytes) const;
    // The same from one file at an offset.
    static bool readAt(const std::string& path, int64_t offset, const ChunkRef& chunk, std::string& bytes);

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
    std::vector<Version> versions_;
};

}  // namespace quillhaven
