/*
 * Tests the text form of a build index in both directions: writeIndex() makes it, and parseIndex()
 * or an IndexReader turns it back into a BuildIndex. An IndexReader takes the text through add()
 * in pieces cut anywhere, then finish() closes the last line and hands over the index. Most cases
 * therefore run with several piece sizes and expect the same index, or the same error with the
 * same line number. The rest cover chunk hashes, permission bits and the limits on how much an
 * index may hold.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "launcher/chunks/build_index.h"

using namespace quillhaven;

namespace {

// Both letters are lower-case hex digits, so 64 of them pass as a digest.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// What an IndexReader makes of text given in pieces of piece bytes.
Result<BuildIndex> readInPieces(std::string_view text, size_t piece) {
    // TRY returns the first error add() gives, so finish() runs only on text that was accepted
    // throughout. Empty text never reaches add(), which leaves finish() to report it.
    IndexReader reader;
    for (size_t at = 0; at < text.size(); at += piece) TRY(reader.add(text.substr(at, piece)));
    return reader.finish();
}

TEST(BuildIndex, WhatIsWrittenReadsBackTheSame) {
    // The sizes have to agree or the reader refuses the text: 200 + 100 makes the first file's
    // 300. kHashA is shared by two files and has 200 and 150 in both, as one hash may not be given
    // two sizes.
    const BuildIndex index{
        .files = {{.path = "Quillhaven.x86_64", .mode = 0755, .size = 300, .chunks = {{kHashA, 200, 150}, {kHashB, 100, 90}}},
                  {.path = "data/odd name %20\n\xc3\xa9\xff.pak", .mode = 0644, .size = 0},
                  {.path = "data/same.pak", .mode = 0600, .size = 200, .chunks = {{kHashA, 200, 150}}}},
        .links = {{"lib/libfoo.so.1", "libfoo.so.1.2"}, {"with space", "../a b"}}};
    const std::string text = writeIndex(index);
    auto read = parseIndex(text);
    ASSERT_TRUE(read) << read.error().text();
    // One heading, three files, three chunks and two links make 9. The newline inside the second
    // path must be escaped, or it would be counted as a tenth.
    EXPECT_EQ(*read, index);
    // Each entry is one line, whatever its path holds.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
}

TEST(ChunkHash, KeepsTheDigestsBytesAndGivesBackItsHex) {
    // Eight digits and 56 more make the 64 of a digest. The leading zeros check that none are
    // dropped on the way back to hex.
    const std::string hex = "00ff10a9" + std::string(56, '7');
    EXPECT_EQ(ChunkHash(hex).hex(), hex);
    EXPECT_NE(ChunkHash(hex), ChunkHash(kHashA));
    EXPECT_EQ(ChunkHash(std::string_view(kHashA)), ChunkHash(kHashA));
    // Text that is no digest stands for no chunk's.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), "x" + kHashA.substr(1)})
        EXPECT_EQ(ChunkHash(bad), ChunkHash()) << bad;
}

TEST(BuildIndex, LenientAboutLineEndsAndBlankLines) {
    // The last line has no line end, so it's finish() that must take in the link.
    auto read = parseIndex("quillhaven-index 1\r\n\r\nfile 755 5 a\r\nchunk " + kHashA + " 5 9\r\n\nlink b a");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->files.at(0).mode, 0755u);
    EXPECT_EQ(read->links.at(0).target, "a");
}

TEST(BuildIndex, ModesKeepOnlyThePermissionBits) {
    // The leading 4 is the set-user-ID bit, which must not reach an installed file.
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
    // For the empty text the first piece size is 0, which does no harm because the loop in
    // readInPieces() doesn't run then.
    for (const auto& c : cases)
        for (size_t piece : {c.text.size(), size_t(1), size_t(7)}) {
            auto read = readInPieces(c.text, piece);
            ASSERT_FALSE(read) << c.text.substr(0, 200);
            EXPECT_EQ(read.error().text(), c.error) << c.text.substr(0, 200) << " in pieces of " << piece;
        }
}

TEST(BuildIndex, ReadInAnyPiecesGivesWhatTheWholeTextGives) {
    BuildIndex index{.links = {{"lib/libfoo.so.1", "libfoo.so.1.2"}, {"with space", "../a b"}}};
    for (int f = 0; f < 20; ++f) {
        IndexFile file{.path = "data/pack " + std::to_string(f) + "/\xc3\xa9.pak", .mode = f % 3 ? 0644u : 0755u};
        // File f gets f + 1 chunks. Hash and size both follow from (f + c) % 16, so a repeated
        // hash always has the same size: f = 2, c = 3 and f = 3, c = 2 both give the digit 5 and
        // size 1005.
        for (int c = 0; c <= f; ++c) {
            file.chunks.push_back({std::string(63, "0123456789abcdef"[(f + c) % 16]) + "a", uint32_t(1000 + (f + c) % 16), 900});
            file.size += file.chunks.back().size;
        }
        index.files.push_back(file);
    }
    std::string text = writeIndex(index);
    // Line ends and blank lines as a hand-edited index may have them.
    std::string edited;
    // Each line end becomes a carriage return and newline followed by a blank line.
    for (char c : text) edited += c == '\n' ? std::string("\r\n\n") : std::string(1, c);
    // The third text lacks its final newline. The small pieces cut lines in many places, while
    // 65536 bytes hold the whole text at once.
    for (const std::string& whole : {text, edited, text.substr(0, text.size() - 1)})
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(64), size_t(100), size_t(65536)}) {
            auto read = readInPieces(whole, piece);
            ASSERT_TRUE(read) << read.error().text() << " in pieces of " << piece;
            EXPECT_EQ(*read, index) << "in pieces of " << piece;
        }
}

TEST(BuildIndex, BoundsWhatAHostileIndexMayMakeItHold) {
    const std::string head = "quillhaven-index 1\n";
    const std::string chunkA = "chunk " + kHashA + " 10 12\n";
    const std::string tooManyPathBytes = "bad index: line 3: more than 8 bytes of paths and link targets";
    const struct {
        IndexLimits limits;
        std::string text, error;
    } cases[] = {
        {{.entries = 2}, head + "file 644 0 a\nlink b c\nfile 644 0 d\n", "bad index: line 4: more than 2 files and links"},
        {{.chunks = 2}, head + "file 644 20 a\n" + chunkA + chunkA + "file 644 10 b\n" + chunkA,
         "bad index: line 6: more than 2 chunks"},
        {{.pathBytes = 8}, head + "file 644 0 abc\nlink de fghi\n", tooManyPathBytes},
        // Counted decoded.
        {{.pathBytes = 8}, head + "file 644 0 %61%62%63%64\nlink e%66 ghi\n", tooManyPathBytes},
        {{.bytes = 40}, head + "file 644 0 a\nfile 644 0 bcdefghijk\n", "bad index: larger than 40 bytes"},
    };
    for (const auto& c : cases) {
        // Only the limit refuses it.
        ASSERT_TRUE(parseIndex(c.text)) << c.text;
        for (size_t piece : {c.text.size(), size_t(3)}) {
            IndexReader reader(c.limits);
            Result<> added;
            // Stops at the first piece refused. That error is then carried over in place of a call
            // to finish().
            for (size_t at = 0; added && at < c.text.size(); at += piece) added = reader.add(c.text.substr(at, piece));
            auto read = added ? reader.finish() : Result<BuildIndex>(std::unexpected(added.error()));
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().text(), c.error) << c.text;
        }
    }
}

TEST(BuildIndex, LimitsLeaveRoomForA500GiBBuild) {
    // 500 GiB in 128 KiB chunks, each line as the publisher writes it, in
    // files of 1 GiB.
    const size_t chunks = (size_t(500) << 30) / (128 << 10);
    // The division above gives 4,096,000 chunks, and this line is 85 bytes long, so the chunk
    // lines alone come to 348,160,000 bytes.
    const size_t line = ("chunk " + kHashA + " 131072 131078\n").size();
    EXPECT_LE(chunks, kMostIndexChunks);
    // Allows 64 bytes for each of the 500 file lines.
    EXPECT_LE(chunks * line + 500 * 64, kLargestIndex);
}

}  // namespace
