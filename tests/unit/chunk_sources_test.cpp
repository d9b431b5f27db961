#include <gtest/gtest.h>

#include "launcher/chunks/chunk_sources.h"
#include "launcher/transfer/checksum.h"
#include "tests/unit/file_helpers.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

namespace {

ChunkRef refOf(const std::string& bytes) {
    return {.sha256 = *sha256Hex(bytes), .size = uint32_t(bytes.size()), .stored = uint32_t(bytes.size())};
}

IndexFile fileOf(const std::string& path, const std::vector<std::string>& chunks) {
    IndexFile f{.path = path};
    for (const std::string& c : chunks) {
        f.chunks.push_back(refOf(c));
        f.size += int64_t(c.size());
    }
    return f;
}

std::string joined(const std::vector<std::string>& chunks) {
    std::string out;
    for (const std::string& c : chunks) out += c;
    return out;
}

// A chunk that several files of two versions hold, each at its own offset,
// found at every one of those places until the last is damaged too.
TEST(ChunkSources, ReadsADuplicatedChunkFromEachOfItsPlaces) {
    TempDir tmp;
    const std::string shared = "the shared chunk", a = "first", b = "second one", c = "third";
    const std::vector<std::vector<std::string>> v1 = {{a, shared}, {b, c, shared}};
    // Far enough into a file that its offset is added up past a stride.
    std::vector<std::vector<std::string>> v2 = {{}};
    for (int i = 0; i < 20; ++i) v2[0].push_back("piece " + std::to_string(i));
    v2[0].push_back(shared);
    auto index1 = std::make_shared<BuildIndex>();
    auto index2 = std::make_shared<BuildIndex>();
    for (size_t i = 0; i < v1.size(); ++i) {
        index1->files.push_back(fileOf("f" + std::to_string(i), v1[i]));
        writeText(tmp / ("1/f" + std::to_string(i)), joined(v1[i]));
    }
    index2->files.push_back(fileOf("g", v2[0]));
    writeText(tmp / "2/g", joined(v2[0]));
    // Leading out of the version: never read.
    index2->files.push_back(fileOf("../outside", {shared}));
    writeText(tmp / "outside", shared);

    ChunkSources sources;
    sources.addVersion(tmp / "1", index1);
    sources.addVersion(tmp / "2", index2);
    const ChunkRef chunk = refOf(shared);
    std::string none;
    EXPECT_FALSE(*sources.read(refOf("nowhere"), none));

    // Each place damaged in turn, the next one still serves.
    const std::vector<std::pair<std::string, size_t>> places = {
        {"1/f0", a.size()}, {"1/f1", b.size() + c.size()}, {"2/g", joined(v2[0]).size() - shared.size()}};
    for (size_t i = 0; i < places.size(); ++i) {
        std::string bytes;
        auto read = sources.read(chunk, bytes);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_TRUE(*read) << "with " << i << " places damaged";
        EXPECT_EQ(bytes, shared);
        std::string text = readText(tmp / places[i].first);
        text[places[i].second] ^= 1;
        writeText(tmp / places[i].first, text);
    }
    std::string bytes;
    auto read = sources.read(chunk, bytes);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_FALSE(*read);
    // The other chunks are where they were.
    for (const std::string& other : {a, b, c}) {
        read = sources.read(refOf(other), bytes);
        ASSERT_TRUE(read && *read) << other;
        EXPECT_EQ(bytes, other);
    }
}

}  // namespace
