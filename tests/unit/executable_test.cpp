/*
 * Checks that a file counts as executable only when it is an x86-64 program for the system asked
 * about. Header bytes built in memory go through both systems' checks, so a Linux program must
 * also fail as a Windows one and the reverse. A second test repeats the check on files on disk,
 * where opening can fail too.
 */
#include <gtest/gtest.h>

#include <string>

#include "launcher/install/executable.h"
#include "tests/unit/executables.h"
#include "tests/unit/file_helpers.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

namespace {

TEST(ExecutableFormat, TellsRunnableFilesFromEverythingElse) {
    // The elf arguments are class, byte order, type and machine, and each failing ELF row departs
    // from the accepted 2, 1, 2, 62. Two rows cut a good header: 18 bytes end just before the ELF
    // machine field at offset 18, and 0x84 bytes keep the PE signature at 0x80 but lose the
    // machine field after it.
    struct Case {
        const char* name;
        std::string head;
        bool runsOnLinux, runsOnWindows;
    } cases[] = {
        {"ELF x86-64 executable", elf(2, 1, 2, 62), true, false},
        {"ELF x86-64 position-independent", elf(2, 1, 3, 62), true, false},
        {"ELF x86-64 object file", elf(2, 1, 1, 62), false, false},
        {"ELF 32-bit", elf(1, 1, 2, 3), false, false},
        {"ELF big-endian", elf(2, 2, 2, 62), false, false},
        {"ELF aarch64", elf(2, 1, 2, 183), false, false},
        {"ELF cut short", elf(2, 1, 2, 62).substr(0, 18), false, false},
        {"PE32+ x86-64", pe(0x8664, 0x20b, 0x0022), false, true},
        {"PE32+ x86-64 header far in", pe(0x8664, 0x20b, 0x0022, 0x400), false, true},
        {"PE32 i386", pe(0x14c, 0x10b, 0x0102), false, false},
        {"PE32+ arm64", pe(0xaa64, 0x20b, 0x0022), false, false},
        {"PE32+ x86-64 DLL", pe(0x8664, 0x20b, 0x2022), false, false},
        {"PE header past the end", pe(0x8664, 0x20b, 0x0022).substr(0, 0x84), false, false},
        {"gzip", "\x1f\x8b\x08\x00\x00\x00\x00\x00", false, false},
        {"HTML page", "<!DOCTYPE html><html><body>Not Found</body></html>", false, false},
        {"shell script", "#!/bin/sh\nexec true\n", false, false},
        {"empty", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto onLinux = checkExecutableFormat(c.head, "linux");
        auto onWindows = checkExecutableFormat(c.head, "windows");
        EXPECT_EQ(onLinux.has_value(), c.runsOnLinux);
        EXPECT_EQ(onWindows.has_value(), c.runsOnWindows);
        // Only a failed result holds an error to read, and its text names the system asked about,
        // not the format found.
        if (!onLinux) {
            EXPECT_EQ(onLinux.error().text(), "not a Linux x86-64 executable");
        }
        if (!onWindows) {
            EXPECT_EQ(onWindows.error().text(), "not a Windows x86-64 executable");
        }
    }
}

TEST(ExecutableFormat, ReadsTheFileItself) {
    // This link leads to the running test program itself, so the line holds only where the tests
    // are built for x86-64 Linux.
    EXPECT_TRUE(checkExecutableFile("/proc/self/exe", "linux"));
    TempDir tmp;
    writeText(tmp / "page.html", "<html></html>");
    auto r = checkExecutableFile(tmp / "page.html", "linux");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "not a Linux x86-64 executable");
    // A file that can't be opened must report the system's error, so that callers can tell it from
    // a file of the wrong format.
    auto missing = checkExecutableFile(tmp / "missing", "linux");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

}  // namespace
