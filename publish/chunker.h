// Content-defined chunking (FastCDC's normalized gear hash): where a cut
// falls depends only on the bytes just before it, so an insertion moves the
// cuts around it and leaves every other chunk of the file as it was, and the
// chunk store gets only the chunks a new build really changed.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillhaven {

inline constexpr size_t kSmallestChunk = size_t(32) << 10;
inline constexpr size_t kAverageChunk = size_t(128) << 10;
inline constexpr size_t kLargestCut = size_t(512) << 10;

// The length of the chunk that starts data: data holds the rest of the file
// from the chunk's start, or at least kLargestCut bytes of it. A rest no
// longer than kSmallestChunk is one chunk.
size_t nextCut(std::string_view data);

}  // namespace quillhaven
