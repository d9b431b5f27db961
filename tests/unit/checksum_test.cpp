/*
 * Checks the digest and checksum functions against SHA-256 values written down beforehand. A
 * digest is reached in two ways, by reading a file and by feeding bytes in pieces, and the tests
 * demand that both agree and that comparisons ignore letter case but nothing else. Each test that
 * needs files writes them into its own temporary folder. Failures are mostly compared by their
 * whole error text, so a change of wording there has to be made here too.
 */
#include <gtest/gtest.h>

#include "launcher/transfer/checksum.h"
#include "tests/unit/archive_fixtures.h"

using namespace quillhaven;

using namespace archivefx;

namespace {

// SHA-256 of "quillhaven", of 3,000,000 times "a" and of no bytes.
const std::string kQuill = "74114daa1e78c61c0ae37eef47783fdbc866bb9d61138dc472927a5ddb71a653";
const std::string kThreeMillionA = "2a152c894398719c0570f83fac34ac03a0f6e8e474b995c2403aa5434f7b9dd4";
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char may hold.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(ShortHash, CutsToTwelveBytes) {
    EXPECT_EQ(shortHash(""), "");
    EXPECT_EQ(shortHash("abc"), "abc");
    EXPECT_EQ(shortHash("0123456789ab"), "0123456789ab");
    EXPECT_EQ(shortHash("0123456789abc"), "0123456789ab");
}

TEST(CheckSum, ComparesWithoutLetterCaseButExactly) {
    TempDir tmp;
    writeText(tmp / "empty", "");
    EXPECT_TRUE(checkSum(tmp / "empty", kEmpty));
    EXPECT_TRUE(checkSum(tmp / "empty", upper(kEmpty)));

    // Each message is the end of the error text, where the expected value is cut to twelve bytes.
    // A leading space counts as one of them, so only eleven digits follow it. A trailing newline
    // or a missing last digit lies beyond the cut, so the text then shows the same twelve digits
    // twice.
    struct Case { std::string expected, message; } cases[] = {
        {kEmpty + "\n", "expected e3b0c44298fc)"},
        {" " + kEmpty, "expected  e3b0c44298f)"},
        {"", "expected )"},
        {"abc", "expected abc)"},
        {kEmpty.substr(0, 63), "expected e3b0c44298fc)"},
        {std::string(64, '0'), "expected 000000000000)"},
    };
    for (const auto& c : cases) {
        auto r = checkSum(tmp / "empty", c.expected);
        ASSERT_FALSE(r) << quote(c.expected);
        EXPECT_EQ(r.error().text(), "the download is damaged (checksum e3b0c44298fc, " + c.message);
    }
}

TEST(CheckDigest, MatchesCheckSumForADigestComputedElsewhere) {
    TempDir tmp;
    writeText(tmp / "q", "quillhaven");
    struct Case { std::string expected; bool ok; } cases[] = {
        {kQuill, true}, {upper(kQuill), true}, {kQuill + "\n", false}, {"", false}, {"abc", false}, {kEmpty, false},
    };
    // The file holds the bytes kQuill was computed from, so both calls compare the same digest and
    // must agree in result and in error text.
    for (const auto& c : cases) {
        auto fromFile = checkSum(tmp / "q", c.expected);
        auto given = checkDigest(kQuill, c.expected);
        ASSERT_EQ(bool(given), c.ok) << quote(c.expected);
        ASSERT_EQ(bool(fromFile), c.ok) << quote(c.expected);
        if (!c.ok) {
            EXPECT_EQ(given.error().text(), fromFile.error().text());
        }
    }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    // Neither 7 nor 65536 divides 3,000,000: with 7 the last piece has 3 bytes, because substr
    // stops at the end of the string.
    for (size_t piece : {size_t(1), size_t(7), size_t(65536), size_t(3000000)}) {
        Sha256 digest = *Sha256::start("test");
        const std::string all(3000000, 'a');
        for (size_t at = 0; at < all.size(); at += piece) digest.add(std::string_view(all).substr(at, piece));
        EXPECT_EQ(digest.hex().value_or("failed"), kThreeMillionA) << piece;
    }
}

TEST(CheckSum, DigestSpansManyReads) {
    TempDir tmp;
    writeText(tmp / "big", std::string(3000000, 'a'));
    EXPECT_TRUE(checkSum(tmp / "big", kThreeMillionA));
    writeText(tmp / "quill", "quillhaven");
    EXPECT_TRUE(checkSum(tmp / "quill", upper(kQuill)));
    auto r = checkSum(tmp / "quill", kThreeMillionA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the download is damaged (checksum 74114daa1e78, expected 2a152c894398)");
}

TEST(CheckSum, OpenErrorsPassUnchanged) {
    TempDir tmp;
    auto r = checkSum(tmp / "missing", kEmpty);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::no_such_file_or_directory));
    EXPECT_EQ(r.error().text(), "open " + (tmp / "missing") + ": No such file or directory");
    // Only the kind of error is compared for a folder; its text is just printed when the check
    // fails.
    auto dir = checkSum(tmp.path, kEmpty);
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().is(std::errc::is_a_directory)) << dir.error().text();
}

}  // namespace
