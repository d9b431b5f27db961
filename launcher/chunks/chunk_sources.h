// Where a build's chunks can be had without the network: the installed
// versions' files, at the offsets their indexes give, and the chunks an
// update has fetched so far. Every read is checked against the chunk's
// hash, since a player or a mod may have changed those files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/chunks/build_index.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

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
    struct Place {
        const std::string* path;
        int64_t offset;
    };
    std::string cacheDir_;
    std::vector<std::shared_ptr<const BuildIndex>> indexes_;
    std::vector<std::unique_ptr<std::string>> paths_;
    // Keyed by the hashes the kept indexes hold.
    std::unordered_multimap<ChunkHash, Place, ChunkHash::Hasher> places_;
};

using ChunkSet = std::unordered_set<ChunkHash, ChunkHash::Hasher>;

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
