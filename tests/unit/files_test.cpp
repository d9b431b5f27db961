/*
 * Checks that regular files are read, directly or through a link, within a size limit, and that
 * other kinds of file are refused with an error naming the path. Each test builds its files in its
 * own TempDir.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "launcher/platform/files.h"
#include "tests/unit/file_helpers.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

namespace {

TEST(RegularFile, OnlyARegularFileIsRead) {
    TempDir tmp;
    writeText(tmp / "manifest.json", "{}");
    ASSERT_EQ(::symlink((tmp / "manifest.json").c_str(), (tmp / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    // The limit is inclusive: two bytes pass a limit of 2, and the same file fails below with a
    // limit of 1.
    EXPECT_EQ(readRegularFile(tmp / "manifest.json", 2).value_or("<error>"), "{}");
    EXPECT_EQ(readRegularFile(tmp / "link", 2).value_or("<error>"), "{}");
    // Each would block or never end if it were read: a FIFO without a writer,
    // a terminal, an endless device.
    for (const std::string& path : {tmp / "fifo", tmp.path, std::string("/dev/zero"), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        auto read = readRegularFile(path, 1 << 20);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), path + " is not a regular file");
    }
    auto large = readRegularFile(tmp / "manifest.json", 1);
    ASSERT_FALSE(large);
    EXPECT_TRUE(large.error().is(std::errc::file_too_large));
    auto missing = openRegularFile(tmp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST(RegularFile, ReadsBlockAsUsualOnceOpened) {
    TempDir tmp;
    writeText(tmp / "file", "x");
    auto fd = openRegularFile(tmp / "file");
    ASSERT_TRUE(fd) << fd.error().text();
    // O_NONBLOCK lets a FIFO without a writer be opened without waiting, but it must not remain
    // set on the descriptor the caller gets.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
