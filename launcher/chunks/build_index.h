// A build's index: every file of the build as a list of content-defined
// chunks, and every symbolic link. The publisher writes it beside a chunk
// store; the launcher reads it to build a version from the chunks it has and
// the ones it fetches, and keeps it for the next update.
//
// The text, one entry a line, offsets implied by order:
//   quillhaven-index 1
//   from <sha256 hex>                            (optional: what a version was made from)
//   file <octal mode> <size> <percent-encoded path>
//   chunk <sha256 hex> <size> <stored size>      (the file's chunks, in order)
//   link <percent-encoded path> <percent-encoded target>
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"

namespace quillhaven {

// The largest chunk a publisher cuts, and so the most a chunk may inflate to.
inline constexpr int64_t kLargestChunk = int64_t(1) << 20;
// What a chunk of that size may take compressed (deflate's stored blocks).
inline constexpr int64_t kLargestStoredChunk = kLargestChunk + 4096;
// What an index may hold, sized for a 500 GiB build in 128 KiB chunks
// (about 4 million chunks, 350 MB of text). They bound what a hostile index
// can make the launcher hold before its SHA-256 turns it away: 40 bytes a
// chunk (200 MiB), some 100 bytes a file or link besides their paths
// (100 MiB), the paths (64 MiB and their blocks' overhead), and while the
// whole is checked at its end 12 to 16 bytes a chunk and 8 an entry (up to
// 90 MiB): about 500 MiB at worst.
inline constexpr size_t kLargestIndex = size_t(1) << 30;
inline constexpr size_t kMostIndexEntries = size_t(1) << 20;
inline constexpr size_t kMostIndexChunks = size_t(5) << 20;
// The paths and link targets, decoded, all together.
inline constexpr size_t kMostIndexPathBytes = size_t(64) << 20;

// What one reader accepts: the limits above, or less.
struct IndexLimits {
    size_t bytes = kLargestIndex;
    size_t entries = kMostIndexEntries;
    size_t chunks = kMostIndexChunks;
    size_t pathBytes = kMostIndexPathBytes;
};

// A chunk's SHA-256 kept as its 32 bytes: a 60 GB build's index holds a
// quarter of a million of them, which as hex strings took several times the
// memory, each in a block of its own.
class ChunkHash {
public:
    ChunkHash() = default;
    // From 64 lower-case hexadecimal characters, as sha256Hex gives them.
    // Any other text gives the hash of no chunk (all zero bytes), which no
    // chunk's bytes match. Implicit: a hash given as hex text stands for it.
    ChunkHash(std::string_view hex);
    ChunkHash(const std::string& hex) : ChunkHash(std::string_view(hex)) {}

    // The 64 lower-case hexadecimal characters.
    std::string hex() const;
    bool operator==(const ChunkHash&) const = default;
    // In the order of their bytes, for sorted lists of hashes.
    auto operator<=>(const ChunkHash&) const = default;

    struct Hasher {
        // The bytes are a SHA-256 already: any eight of them spread well.
        size_t operator()(const ChunkHash& h) const;
    };

private:
    std::array<unsigned char, 32> bytes_{};
};

// 40 bytes: a large build's index is mostly these.
struct ChunkRef {
    ChunkHash sha256;     // of the uncompressed bytes
    uint32_t size = 0;    // uncompressed, at most kLargestChunk
    uint32_t stored = 0;  // in the store, compressed, at most kLargestStoredChunk
    bool operator==(const ChunkRef&) const = default;
};

struct IndexFile {
    std::string path;  // relative to the build's folder, as the publisher wrote it
    uint32_t mode = 0644;
    int64_t size = 0;
    std::vector<ChunkRef> chunks;
    bool operator==(const IndexFile&) const = default;
};

struct IndexLink {
    std::string path, target;
    bool operator==(const IndexLink&) const = default;
};

struct BuildIndex {
    // The SHA-256 of the index or archive an installed version was made
    // from, in its record; empty in a publisher's index.
    std::string from;
    std::vector<IndexFile> files;
    std::vector<IndexLink> links;
    bool operator==(const BuildIndex&) const = default;
};

// Reads an index as its text streams past, piece by piece, holding no more
// of the text than the line being read. Refuses an index larger than
// its limits' bytes, with a line it doesn't know, more files and links,
// chunks or bytes of paths and link targets than its limits allow,
// a chunk outside a file, sizes that don't add up, a chunk larger than
// kLargestChunk, a path naming the build's folder itself ("." or "a/..")
// at once; and one hash given two sizes or one path given twice once the
// whole has been read. Otherwise paths are taken as written: where they
// may lead is the caller's check (inside()). Errors read "bad index: line
// <n>: <why>".
class IndexReader {
public:
    explicit IndexReader(IndexLimits limits = {});
    ~IndexReader();

    // The next piece of the text, cut anywhere. After an error the reader
    // takes no more.
    Result<> add(std::string_view piece);
    // The index, once the text has all been added.
    Result<BuildIndex> finish();

private:
    class State;
    std::unique_ptr<State> state_;
};

// Reads a whole index held in memory, as IndexReader does.
Result<BuildIndex> parseIndex(std::string_view text);

// Reads the index in the regular file at path as it is read.
Result<BuildIndex> readIndexFile(const std::string& path);

// The text parseIndex reads back as index, given to put piece by piece.
Result<> writeIndex(const BuildIndex& index, const std::function<Result<>(std::string_view)>& put);
// The same text whole.
std::string writeIndex(const BuildIndex& index);

}  // namespace quillhaven
