// Indexing a build into the chunk store: each new chunk written once, whole,
// with the stored size the index gives it; a failed write fails the index.
#include <gtest/gtest.h>

#include <set>

#include "launcher/chunks/chunk_fetch.h"
#include "launcher/transfer/checksum.h"
#include "publish/indexer.h"
#include "tests/unit/archive_fixtures.h"
#include "tests/unit/file_helpers.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

namespace {

TEST(Indexer, EachNewChunkIsWrittenOnceWithTheStoredSizeTheIndexGives) {
    TempDir dir;
    const std::string build = dir / "build", store = dir / "store";
    // Twice the same noise, so that many chunks repeat while others are
    // still being written, and text that compresses.
    const std::string noise = archivefx::noise(3 << 20, 7);
    writeText(build + "/a.pak", noise);
    writeText(build + "/b.pak", noise);
    std::string text;
    while (text.size() < (1 << 20)) text += "a line of the game's text, " + std::to_string(text.size()) + "\n";
    writeText(build + "/text.txt", text);

    StoreAdditions additions;
    auto index = indexBuild(build, listBuild(build).value(), store, additions);
    ASSERT_TRUE(index) << index.error().text();
    std::set<std::string> distinct;
    int64_t stored = 0;
    for (const IndexFile& file : index->files) {
        std::string whole;
        for (const ChunkRef& chunk : file.chunks) {
            const std::string path = store + "/" + chunkUrl("", chunk);
            const std::string bytes = readText(path);
            ASSERT_EQ(static_cast<int64_t>(bytes.size()), chunk.stored) << path;
            auto unpacked = unpackChunk(bytes, chunk);
            ASSERT_TRUE(unpacked) << unpacked.error().text();
            whole += *unpacked;
            if (distinct.insert(path).second) stored += chunk.stored;
        }
        EXPECT_EQ(whole, readText(build + "/" + file.path)) << file.path;
    }
    EXPECT_EQ(additions.added.size(), distinct.size());
    EXPECT_EQ(std::set<std::string>(additions.added.begin(), additions.added.end()), distinct);
    EXPECT_EQ(additions.addedBytes, stored);
    EXPECT_LT(index->files.back().chunks.front().stored, 300 << 10) << "text is stored compressed";

    // Again: the same index, nothing added.
    StoreAdditions again;
    auto second = indexBuild(build, listBuild(build).value(), store, again);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *index);
    EXPECT_TRUE(again.added.empty());
}

TEST(Indexer, AChunkThatCannotBeWrittenFailsTheIndex) {
    TempDir dir;
    const std::string build = dir / "build", store = dir / "store";
    const std::string small = "a file of one chunk\n";
    writeText(build + "/small.txt", small);
    writeText(build + "/big.pak", archivefx::noise(2 << 20, 3));
    // A folder where the small file's chunk goes.
    const ChunkRef chunk{.sha256 = sha256Hex(small).value(), .size = static_cast<uint32_t>(small.size())};
    ASSERT_TRUE(makeDirs(store + "/" + chunkUrl("", chunk)));

    StoreAdditions additions;
    auto index = indexBuild(build, listBuild(build).value(), store, additions);
    ASSERT_FALSE(index);
    EXPECT_NE(index.error().text().find(chunk.sha256.hex()), std::string::npos) << index.error().text();
}

}  // namespace
