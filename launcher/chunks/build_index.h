// A build's index: every file of the build as a list of content-defined
// chunks, and every symbolic link. The publisher writes it beside a chunk
// store; the launcher reads it to build a version from the chunks it has and
// the ones it fetches, and keeps it for the next update.
//
// The text, one entry a line, offsets implied by order:
//   quillhaven-index 1
//   file <octal mode> <size> <percent-encoded path>
//   chunk <sha256 hex> <size> <stored size>      (the file's chunks, in order)
//   link <percent-encoded path> <percent-encoded target>
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"

namespace quillhaven {

// The largest chunk a publisher cuts, and so the most a chunk may inflate to.
inline constexpr int64_t kLargestChunk = int64_t(1) << 20;
// What a chunk of that size may take compressed (deflate's stored blocks).
inline constexpr int64_t kLargestStoredChunk = kLargestChunk + 4096;
// The largest index accepted, and the most files and links in it: a 60 GiB
// build in 128 KiB chunks takes ~40 MiB. Together they bound the memory a
// hostile index can claim to a few times its size.
inline constexpr size_t kLargestIndex = size_t(64) << 20;
inline constexpr size_t kMostIndexEntries = 500000;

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
    auto operator<=>(const ChunkHash&) const = default;

    struct Hasher {
        // The bytes are a SHA-256 already: any eight of them spread well.
        size_t operator()(const ChunkHash& h) const;
    };

private:
    std::array<unsigned char, 32> bytes_{};
};

struct ChunkRef {
    ChunkHash sha256;    // of the uncompressed bytes
    int64_t size = 0;    // uncompressed
    int64_t stored = 0;  // in the store, compressed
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
    std::vector<IndexFile> files;
    std::vector<IndexLink> links;
    bool operator==(const BuildIndex&) const = default;
};

// Reads an index, refusing one larger than kLargestIndex, with a line it
// doesn't know, more than kMostIndexEntries files and links, a chunk outside
// a file, sizes that don't add up, a chunk larger than kLargestChunk, one
// hash given two sizes, one path given twice, or a path naming the build's
// folder itself ("." or "a/.."). Otherwise paths are taken as written: where
// they may lead is the caller's check (inside()). Errors read "bad index:
// line <n>: <why>".
Result<BuildIndex> parseIndex(std::string_view text);

// The text parseIndex reads back as index.
std::string writeIndex(const BuildIndex& index);

}  // namespace quillhaven
