#include <gtest/gtest.h>

#include <algorithm>

#include "launcher/chunks/build_index.h"

using namespace quillhaven;

namespace {

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

TEST(BuildIndex, WhatIsWrittenReadsBackTheSame) {
    const BuildIndex index{
        .files = {{.path = "Quillhaven.x86_64", .mode = 0755, .size = 300, .chunks = {{kHashA, 200, 150}, {kHashB, 100, 90}}},
                  {.path = "data/odd name %20\n\xc3\xa9\xff.pak", .mode = 0644, .size = 0},
                  {.path = "data/same.pak", .mode = 0600, .size = 200, .chunks = {{kHashA, 200, 150}}}},
        .links = {{"lib/libfoo.so.1", "libfoo.so.1.2"}, {"with space", "../a b"}}};
    const std::string text = writeIndex(index);
    auto read = parseIndex(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, index);
    // Each entry is one line, whatever its path holds.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
}

TEST(ChunkHash, KeepsTheDigestsBytesAndGivesBackItsHex) {
    const std::string hex = "00ff10a9" + std::string(56, '7');
    EXPECT_EQ(ChunkHash(hex).hex(), hex);
    EXPECT_NE(ChunkHash(hex), ChunkHash(kHashA));
    EXPECT_EQ(ChunkHash(std::string_view(kHashA)), ChunkHash(kHashA));
    // Text that is no digest stands for no chunk's.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), "x" + kHashA.substr(1)})
        EXPECT_EQ(ChunkHash(bad), ChunkHash()) << bad;
}

TEST(BuildIndex, LenientAboutLineEndsAndBlankLines) {
    auto read = parseIndex("quillhaven-index 1\r\n\r\nfile 755 5 a\r\nchunk " + kHashA + " 5 9\r\n\nlink b a");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->files.at(0).mode, 0755u);
    EXPECT_EQ(read->links.at(0).target, "a");
}

TEST(BuildIndex, ModesKeepOnlyThePermissionBits) {
    auto read = parseIndex("quillhaven-index 1\nfile 4755 0 a\n");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->files.at(0).mode, 0755u);
}

TEST(BuildIndex, RefusesWhatIsMalformedOrInconsistent) {
    const std::string head = "quillhaven-index 1\n";
    const std::string chunkA = "chunk " + kHashA + " 10 12\n";
    const struct {
        std::string text, error;
    } cases[] = {
        {"", "bad index: empty"},
        {"quillhaven-index 2\n", "bad index: line 1: not a quillhaven-index 1 file"},
        {head + "folder a\n", "bad index: line 2: unknown entry \"folder\""},
        {head + chunkA, "bad index: line 2: a chunk outside a file"},
        {head + "link a b\n" + chunkA, "bad index: line 3: a chunk outside a file"},
        {head + "file 644 11 a\n" + chunkA, "bad index: line 3: the chunks of \"a\" fall short of its size"},
        {head + "file 644 11 a\n" + chunkA + "link b c\n", "bad index: line 4: the chunks of \"a\" fall short of its size"},
        {head + "file 644 9 a\n" + chunkA, "bad index: line 3: the chunks of \"a\" exceed its size"},
        {head + "file 644 -1 a\n", "bad index: line 2: bad size \"-1\""},
        {head + "file 644 +1 a\n", "bad index: line 2: bad size \"+1\""},
        {head + "file 644 99999999999999999999 a\n", "bad index: line 2: bad size \"99999999999999999999\""},
        {head + "file 9 0 a\n", "bad index: line 2: bad mode \"9\""},
        {head + "file 644 0 a%00b\n", "bad index: line 2: bad path \"a%00b\""},
        {head + "file 644 0 a%2\n", "bad index: line 2: bad path \"a%2\""},
        {head + "file 644 0 a%zz\n", "bad index: line 2: bad path \"a%zz\""},
        {head + "file 644 0 \n", "bad index: line 2: bad path \"\""},
        {head + "file 644 0 a b\n", "bad index: line 2: a malformed file line"},
        {head + "file 644 0 a\nlink a b\n", "bad index: line 3: \"a\" given twice"},
        {head + "file 644 0 .\n", "bad index: line 2: \".\" names the build's folder itself"},
        {head + "link a/../ x\n", "bad index: line 2: \"a/../\" names the build's folder itself"},
        {head + "file 644 2000000 a\nchunk " + kHashA + " 2000000 10\n", "bad index: line 3: bad chunk size \"2000000\""},
        {head + "file 644 10 a\nchunk " + kHashA + " 10 2000000\n", "bad index: line 3: bad stored size \"2000000\""},
        {head + "file 644 10 a\nchunk " + kHashA + " 10 0\n", "bad index: line 3: bad stored size \"0\""},
        {head + "file 644 10 a\nchunk " + std::string(64, 'A') + " 10 12\n", "bad index: line 3: bad hash \"" + std::string(64, 'A') + "\""},
        {head + "file 644 10 a\nchunk abc 10 12\n", "bad index: line 3: bad hash \"abc\""},
        {head + "file 644 20 a\n" + chunkA + "chunk " + kHashA + " 10 12\nfile 644 9 b\nchunk " + kHashA + " 9 12\n",
         "bad index: line 6: chunk " + kHashA + " given two sizes"},
        {head + "file 644 0 " + std::string(30000, 'a') + "\n", "bad index: line 2: the line is too long"},
    };
    for (const auto& c : cases) {
        auto read = parseIndex(c.text);
        ASSERT_FALSE(read) << c.text.substr(0, 200);
        EXPECT_EQ(read.error().text(), c.error) << c.text.substr(0, 200);
    }
}

TEST(BuildIndex, BoundsWhatAHostileIndexMayMakeItHold) {
    std::string many = "quillhaven-index 1\n";
    for (size_t i = 0; i <= kMostIndexEntries; ++i) many += "link " + std::to_string(i) + " x\n";
    auto read = parseIndex(many);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "bad index: line " + std::to_string(kMostIndexEntries + 2) +
                                       ": more than " + std::to_string(kMostIndexEntries) + " files and links");

    std::string large = "quillhaven-index 1\n";
    large.resize(kLargestIndex + 1, '\n');
    read = parseIndex(large);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "bad index: larger than " + std::to_string(kLargestIndex) + " bytes");
}

}  // namespace
