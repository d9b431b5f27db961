/*
 * Checks where nextCut divides data, using reproducible noise as input. A helper cuts a whole
 * buffer by asking for one length at a time and dropping that many bytes, and the tests compare
 * the resulting pieces by size and content.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "publish/chunker.h"
#include "tests/unit/archive_fixtures.h"

using namespace quillhaven;

namespace {

std::vector<std::string> chunksOf(std::string_view data) {
    std::vector<std::string> chunks;
    // The loop ends only if nextCut returns at least 1 for data that isn't empty.
    while (!data.empty()) {
        const size_t cut = nextCut(data);
        chunks.emplace_back(data.substr(0, cut));
        data.remove_prefix(cut);
    }
    return chunks;
}

TEST(Chunker, CutsTheSameBytesTheSameWayWithinTheBounds) {
    const std::string data = archivefx::noise(16 << 20, 7);
    const auto chunks = chunksOf(data);
    EXPECT_EQ(chunks, chunksOf(data));
    // The last chunk is left out because it is whatever remains and may be smaller than the
    // minimum.
    for (size_t i = 0; i + 1 < chunks.size(); ++i) {
        EXPECT_GE(chunks[i].size(), kSmallestChunk) << i;
        EXPECT_LE(chunks[i].size(), kLargestCut) << i;
    }
    // Near the average: neither the smallest nor the largest size every time.
    const size_t average = data.size() / chunks.size();
    EXPECT_GT(average, kAverageChunk / 2);
    EXPECT_LT(average, kAverageChunk * 2);
}

TEST(Chunker, AnInsertionChangesOnlyTheChunksAroundIt) {
    const std::string before = archivefx::noise(16 << 20, 11);
    std::string after = before;
    after.insert(5 << 20, "a few bytes a patch added");
    const auto old = chunksOf(before);
    const std::set<std::string> known(old.begin(), old.end());
    size_t changed = 0;
    for (const std::string& c : chunksOf(after)) changed += !known.contains(c);
    // The inserted bytes must land in some chunk. At most one more may differ, so the cuts have to
    // fall back onto the old ones right after the insertion.
    EXPECT_GE(changed, 1u);
    EXPECT_LE(changed, 2u);
}

TEST(Chunker, ARestNoLargerThanTheSmallestChunkIsOneChunk) {
    EXPECT_EQ(nextCut(""), 0u);
    EXPECT_EQ(nextCut(std::string(kSmallestChunk, 'x')), kSmallestChunk);
    // A run of one byte never makes the hash cut: the largest size it is.
    EXPECT_EQ(nextCut(std::string(3 << 20, '\0')), kLargestCut);
}

}  // namespace
