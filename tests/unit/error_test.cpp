/*
 * Checks error wrapping, quoting, path cleaning and file system flushing by comparing exact texts
 * and error codes. The table tests run each row through the function and print the input when a
 * row fails. The path cases work on text alone; only the flushing test touches the disk, in a
 * temporary folder that it removes again.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "launcher/base/error.h"
#include "launcher/platform/files.h"

using namespace quillhaven;

TEST(Error, CauseStaysRecognisableThroughWrapping) {
    Error missing = Error::sys("open", "/nowhere", ENOENT);
    Error wrapped = Error::wrap("manifest: ", missing);
    // The third argument goes at the end and the prefixes stack up from the outside in, while the
    // ENOENT given to sys must still answer is() two wraps deep.
    Error twice = Error::wrap("outer: ", wrapped, " (twice)");
    EXPECT_TRUE(twice.is(std::errc::no_such_file_or_directory));
    EXPECT_FALSE(Error("plain").is(std::errc::no_such_file_or_directory));
    EXPECT_EQ(twice.text(), "outer: manifest: open /nowhere: No such file or directory (twice)");
}

TEST(Error, QuoteEscapesLikeGo) {
    // The byte \xff is not valid UTF-8 and comes out as an escape, while the two bytes of é pass
    // unchanged. One literal is split before its "b" because a hex escape would take that letter
    // as a further digit.
    struct Case { std::string in, out; } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\r\n\t\x01\x7f", "\"\\r\\n\\t\\x01\\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff", "\"bad\\xff\""},
        // Invisible format characters and private use are escaped; marks are not.
        {"a\xe2\x80\x8b" "b", "\"a\\u200bb\""},
        {"\xe2\x80\x8f", "\"\\u200f\""},
        {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
        {"\xee\x80\x80", "\"\\ue000\""},
        {"e\xcc\x81", "\"e\xcc\x81\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Files, CleanPathAndJoin) {
    // In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it
    // stays: "../b". Below the root it is dropped instead, so "/../a" gives "/a".
    struct Case { std::string in, out; } cases[] = {
        {"", "."}, {"/", "/"}, {"a//b/", "a/b"}, {"./a/./b", "a/b"}, {"a/../../b", "../b"},
        {"/../a", "/a"}, {"/a/b/..", "/a"}, {"a/..", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
    EXPECT_EQ(joinPath("/d", "versions", "1.0"), "/d/versions/1.0");
    EXPECT_EQ(joinPath("/d/x", ""), "/d/x");
}

TEST(Files, CleanPathKeepsAWindowsVolume) {
    // Only the Windows rules treat a backslash as a separator and "C:" as a volume that ".." can't
    // remove. For Linux "C:" is an ordinary name, so "C:/a/../.." cancels down to ".".
    struct Case { std::string in, windows, posix; } cases[] = {
        {"C:\\Users\\Pat\\AppData", "C:/Users/Pat/AppData", "C:\\Users\\Pat\\AppData"},
        {"c:\\a\\.\\b\\", "c:/a/b", "c:\\a\\.\\b\\"},
        {"C:/a/../..", "C:/", "."},
        {"C:/", "C:/", "C:"},
        {"C:", "C:.", "C:"},
        {"C:a/..", "C:.", "."},
        {"\\\\host\\share\\x\\..\\..", "//host/share/", "\\\\host\\share\\x\\..\\.."},
        {"//host/share/x/../..", "//host/share/", "/host"},
        {"..\\..\\x", "../../x", "..\\..\\x"},
        {"/x/../..", "/", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanPath(c.in, "windows"), c.windows) << c.in;
        EXPECT_EQ(cleanPath(c.in, "linux"), c.posix) << c.in;
    }
}

TEST(Files, SyncFileSystemNamesThePathItCouldNotOpen) {
    // A folder of its own: Windows can't flush a file another program runs.
    auto folder = createTempFolder("qh-sync-");
    ASSERT_TRUE(folder);
    ASSERT_TRUE(writeWholeFile(*folder + "/written", "data", kFilePermissions));
    EXPECT_TRUE(syncFileSystem(*folder));
    EXPECT_TRUE(removeAll(*folder));
    auto missing = syncFileSystem("no-such-folder-here");
    ASSERT_FALSE(missing);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the system's own message open.
    EXPECT_EQ(missing.error().text().rfind("open no-such-folder-here: ", 0), 0u) << missing.error().text();
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}
