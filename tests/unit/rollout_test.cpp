// Which installs a rollout reaches, and the identifier that places each one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "launcher/app/rollout.h"
#include "launcher/install/install_id.h"
#include "launcher/platform/log.h"
#include "tests/unit/file_helpers.h"
#include "tests/unit/recording_system.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

namespace {

// Pads i with zeros to 32 lower-case hex digits, so 10 becomes 31 zeros and an "a". The buffer has
// one byte more than the digits for the terminator.
std::string idNumber(int i) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", i);
    return text;
}

// Turns the result of inRolloutShare into a plain bool. An error is reported as a test failure and
// then counts as outside the share, so r is tested before its value is read.
bool in(const std::string& id, std::string_view version, int percent) {
    auto r = inRolloutShare(id, version, percent);
    EXPECT_TRUE(r) << r.error().text();
    return r && *r;
}

}  // namespace

TEST(RolloutShare, IsAFixedFunctionOfTheIdentifierAndTheVersion) {
    // The first 8 bytes of SHA-256(id + version), modulo 10000: 6310, 6787 and 5558.
    EXPECT_FALSE(in(idNumber(0), "1.0.4", 63));
    // 6310 of 10000 is 63.10 percent, so this install is still out at 63 and in at 64.
    EXPECT_TRUE(in(idNumber(0), "1.0.4", 64));
    // 6787 lies between 6700 and 6800, which puts the turning point between 67 and 68.
    EXPECT_FALSE(in("0123456789abcdef0123456789abcdef", "1.0.4", 67));
    EXPECT_TRUE(in("0123456789abcdef0123456789abcdef", "1.0.4", 68));
    // The same identifier with another version lands on 5558, so the turning point moves to
    // between 55 and 56.
    EXPECT_FALSE(in("0123456789abcdef0123456789abcdef", "1.0.5", 55));
    EXPECT_TRUE(in("0123456789abcdef0123456789abcdef", "1.0.5", 56));
}

TEST(RolloutShare, GrowsWithoutLettingAnyInstallGoAndDrawsAnotherGroupPerVersion) {
    const int installs = 4000;
    int lastCount = 0, sameGroup = 0;
    // The shares have to rise from one round to the next, since each count is compared with the
    // one before it.
    for (int percent : {0, 1, 10, 50, 99, 100}) {
        int count = 0;
        for (int i = 0; i < installs; ++i) {
            const bool now = in(idNumber(i), "1.0.4", percent);
            count += now;
            // An install in the share stays in as it grows.
            if (now && percent < 100) {
                // The bound in the condition keeps percent + 1 within 100: the last share tried
                // here is 99, which is checked against 100.
                EXPECT_TRUE(in(idNumber(i), "1.0.4", percent + 1)) << i;
            }
            // Adds one when the install is in both groups or in neither. For independent halves
            // that is 0.25 + 0.25, so about half of the installs.
            if (percent == 50) sameGroup += now == in(idNumber(i), "1.0.5", 50);
        }
        // At 50 percent the standard deviation for 4000 installs is about 0.8 points, so 2.5
        // allows roughly three of them. The identifiers are fixed, so the outcome doesn't vary
        // between runs.
        EXPECT_NEAR(100.0 * count / installs, percent, 2.5) << percent;
        EXPECT_GE(count, lastCount);
        lastCount = count;
    }
    // Independent groups agree on about half of the installs, not all.
    EXPECT_NEAR(100.0 * sameGroup / installs, 50, 5);
}

TEST(InstallId, IsMadeOnceAndADamagedOneReplaced) {
    TempDir dir;
    RecordingSystem sys;
    const std::string path = joinPath(dir.path, "install-id");
    auto first = installId(sys, dir.path);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(isInstallId(*first));
    EXPECT_EQ(readText(path), *first + "\n");
    // The second call has to read back what the first one wrote; a fresh draw would differ.
    EXPECT_EQ(*installId(sys, dir.path), *first);
    // The listing also shows that making the file leaves no temporary one beside it.
    EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"install-id"});

    // Nothing at all, two letters that aren't hex digits, upper-case digits, and 31 digits instead
    // of 32: each has to give way to a valid identifier that is written back.
    for (const char* damaged : {"", "zz", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde"}) {
        writeText(path, damaged);
        auto made = installId(sys, dir.path);
        ASSERT_TRUE(made) << damaged;
        EXPECT_TRUE(isInstallId(*made)) << damaged;
        EXPECT_EQ(readText(path), *made + "\n");
    }
    // A Windows line ending doesn't count as damage: the 32 digits before it are kept.
    writeText(path, "0123456789abcdef0123456789abcdef\r\n");
    EXPECT_EQ(*installId(sys, dir.path), "0123456789abcdef0123456789abcdef");
}

TEST(InstallId, AnEmptyFolderInItsPlaceIsReplaced) {
    TempDir dir;
    RecordingSystem sys;
    const std::string path = joinPath(dir.path, "install-id");
    // Makes a folder at the very path where the identifier's file belongs.
    ASSERT_TRUE(makeDirs(path));
    auto made = installId(sys, dir.path);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(isInstallId(*made));
    EXPECT_EQ(readText(path), *made + "\n");
    EXPECT_EQ(*installId(sys, dir.path), *made);
}

// What can't be replaced without harm stays as it is; an identifier drawn
// anew serves each start meanwhile.
TEST(InstallId, WhatCantBeReplacedIsLeftAloneAndEachStartDrawsOne) {
    // put builds the obstacle at path, with elsewhere as a second path in the same scratch folder
    // for links to point at. failing names the calls that are to fail, and why is the reason
    // expected in the log.
    struct Case {
        std::string name;
        std::function<void(const std::string& path, const std::string& elsewhere)> put;
        std::vector<std::string> failing;
        std::string why;
    } cases[] = {
        {"a folder of the player's",
         [](const std::string& path, const std::string&) { writeText(joinPath(path, "notes.txt"), "mine"); }, {},
         " is a folder that isn't empty: left alone"},
        // Removing the empty folder through the link would take the player's.
        {"a link to an empty folder",
         [](const std::string& path, const std::string& elsewhere) {
             // A failed ASSERT leaves the lambda, not the test, so the case would still run on
             // from there.
             ASSERT_TRUE(makeDirs(elsewhere));
             ASSERT_TRUE(symlinkFile(elsewhere, path));
         },
         {}, " is a link: left alone"},
        {"a link to nothing",
         [](const std::string& path, const std::string& elsewhere) { ASSERT_TRUE(symlinkFile(elsewhere, path)); },
         {}, " is a link: left alone"},
        {"a FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         {}, " is not a regular file: left alone"},
        {"a failed write", [](const std::string&, const std::string&) {}, {"write "}, "injected write "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, logs;
        // The log lives in a folder of its own, or it would show up in the listings of dir
        // compared below.
        setLogFile(*openLog(logs / "launcher.log", false));
        RecordingSystem sys;
        sys.failing = c.failing;
        const std::string path = joinPath(dir.path, "install-id");
        c.put(path, dir / "elsewhere");
        // The kind as a number, so that before and after can be compared even when there is
        // nothing to look at, which gives -1.
        auto kind = [&] {
            auto info = fileInfo(path, Links::keep);
            return info ? int(info->kind) : -1;
        };
        const int kindBefore = kind();
        const std::vector<std::string> before = listDir(dir.path);

        // Two calls stand for two starts. As nothing could be kept, the second can't know the
        // first one's identifier and has to draw another.
        auto first = installId(sys, dir.path);
        auto second = installId(sys, dir.path);
        closeLog();

        ASSERT_TRUE(first && second);
        EXPECT_TRUE(isInstallId(*first) && isInstallId(*second)) << *first << " " << *second;
        EXPECT_NE(*first, *second);
        EXPECT_EQ(listDir(dir.path), before);
        EXPECT_EQ(kind(), kindBefore);
        if (isFolder(dir / "elsewhere")) {
            EXPECT_TRUE(listingIsEmpty(dir / "elsewhere"));
        }
        // Applies to the player's folder alone. If isFolder followed the link to the empty folder,
        // that case would get here too and fail for want of notes.txt.
        if (isFolder(path)) {
            EXPECT_EQ(listDir(path), std::vector<std::string>{"notes.txt"});
        }
        const std::string log = readText(logs / "launcher.log");
        // The line is checked in three pieces, as the reason in its middle can carry a path that
        // differs from run to run.
        EXPECT_NE(log.find("can't keep install-id ("), std::string::npos) << log;
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        EXPECT_NE(log.find("): using a random identifier for this start\n"), std::string::npos) << log;
    }
}
