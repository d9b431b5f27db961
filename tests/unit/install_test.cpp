#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "launcher/transfer/checksum.h"
#include "launcher/install/install.h"
#include "launcher/platform/lock.h"
#include "tests/unit/archive_fixtures.h"
#include "tests/unit/recording_system.h"

using namespace quillhaven;

using namespace archivefx;

namespace {

void makeVersion(const std::string& path, long mtime) {
    ASSERT_TRUE(makeDirs(path + "/data"));
    writeText(path + "/game", "x");
    timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(Prune, KeepsTheNewVersionAndTheNewestOther) {
    TempDir tmp;
    makeVersion(tmp / "A", 1000);
    makeVersion(tmp / "B", 3000);
    makeVersion(tmp / "D", 2000);
    makeVersion(tmp / "C", 100);
    makeVersion(tmp / "X.partial", 10);
    writeText(tmp / "download-123", "archive");
    prune(tmp.path, "C");
    EXPECT_FALSE(exists(tmp / "A"));
    EXPECT_FALSE(exists(tmp / "D"));
    for (auto kept : {"B", "C", "X.partial", "download-123"}) EXPECT_TRUE(exists(tmp / kept)) << kept;
}

TEST(Prune, NeverFollowsALinkedVersionFolder) {
    TempDir tmp;
    makeVersion(tmp / "elsewhere", 500);
    makeVersion(tmp / "versions/old", 1000);
    makeVersion(tmp / "versions/older", 900);
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "versions/linked").c_str()), 0);
    prune(tmp / "versions", "new");
    EXPECT_TRUE(exists(tmp / "versions/old"));
    EXPECT_FALSE(exists(tmp / "versions/older"));
    EXPECT_TRUE(exists(tmp / "versions/linked"));
    EXPECT_TRUE(exists(tmp / "elsewhere/game"));
}

TEST(Prune, ListingFailureRemovesNothing) {
    TempDir tmp;
    prune(tmp / "missing", "1");
    writeText(tmp / "file", "not a folder");
    prune(tmp / "file", "1");
    EXPECT_EQ(readText(tmp / "file"), "not a folder");
}

TEST(Leftovers, OnlyTheLaunchersOwnTemporariesGo) {
    TempDir tmp;
    makeVersion(tmp / "versions/1.0", 1000);
    makeVersion(tmp / "versions/2.0.partial", 1000);
    makeVersion(tmp / "versions/download-5", 1000);  // a folder: not a download
    makeVersion(tmp / "mods.partial", 1000);          // not in versions/
    const char* gone[] = {"versions/download-123", "launcher-42", "download-7", ".current-99", ".channel-12",
                          ".quillhaven.svg-5"};
    // A partly downloaded archive is install's to judge, which knows the build.
    const std::string partial = "versions/download-" + std::string(64, 'a') + ".part";
    const char* kept[] = {partial.c_str(), "versions/download-12x", "versions/download-", "versions/notes.partial", "launcher-x",
                          "launcher-", ".current-", ".current-1a", "current", "launcher.log",
                          "quillhaven-launcher", "quillhaven.svg", "saves.partial", kLockFileName.data(),
                          "channel", ".channel-", ".quillhaven.svg-"};
    for (const char* name : gone) writeText(tmp / name, "x");
    for (const char* name : kept) writeText(tmp / name, "x");

    removeLeftovers(tmp.path);
    for (const char* name : gone) EXPECT_FALSE(exists(tmp / name)) << name;
    for (const char* name : kept) EXPECT_TRUE(exists(tmp / name)) << name;
    EXPECT_FALSE(exists(tmp / "versions/2.0.partial"));
    for (const char* name : {"versions/1.0/game", "versions/download-5/game", "mods.partial/game"})
        EXPECT_TRUE(exists(tmp / name)) << name;
}

TEST(Install, RefusesAVersionThatIsNotOneFolderName) {
    TempDir tmp;
    OsSystem sys;
    NoProgress progress;
    const Build build{"http://127.0.0.1:9/build.tgz", std::string(64, '0'), "game"};
    using namespace std::string_literals;
    for (std::string version : {""s, "."s, ".."s, "../x"s, "a/b"s, "/abs"s, "a\0b"s, " 2"s, "2 "s, "2\n"s,
                                "\u00a02"s, "2\u3000"s, "a\x01b"s, "a\tb"s, "2\x7f"s, "2\u0085"s, "2\u0080x"s,
                                // Names the launcher keeps for itself: a staging folder, and one whose
                                // staging folder's name would be too long.
                                "1.partial"s, ".partial"s, std::string(248, 'v')}) {
        auto r = install(sys, tmp.path, version, progress, build);
        ASSERT_FALSE(r) << quote(version);
        EXPECT_EQ(r.error().text(), "bad version in the manifest: " + quote(version));
    }
    EXPECT_TRUE(listingIsEmpty(tmp.path));
    // The longest that still fits, and names that merely look like the launcher's own.
    for (std::string version : {std::string(247, 'v'), "1.partial.2"s, "download-1"s, "2.0 beta"s})
        EXPECT_TRUE(checkVersionName(version)) << version;
}


// Version 1.0 installed and current, and a 2.0 build served whose archive
// holds "game".
struct InstalledOne {
    static constexpr const char* kUrl = "http://h/game-2.0.tar.gz";
    TempDir tmp;
    RecordingSystem sys;
    std::string archive = gzip(tarStream({{.name = "game", .mode = 0755, .content = "#!/bin/sh\n"}}));

    InstalledOne() {
        makeVersion(tmp / "versions/1.0", 1000);
        writeText(tmp / "current", "1.0\n");
        sys.served[kUrl] = archive;
    }
    Result<> installTwo() {
        Sha256 digest = *Sha256::start("test");
        digest.add(archive);
        NoProgress progress;
        return install(sys, tmp.path, "2.0", progress, {kUrl, *digest.hex(), "game"});
    }
};

// The build's files reach the disk before any name leads to them, its
// rename before current names it, and current is written last, so that a
// power cut at any point leaves a startable version.
TEST(InstallSteps, FlushesMovesIntoPlaceFlushesAgainThenRecordsCurrent) {
    InstalledOne scene;
    ASSERT_TRUE(scene.installTwo());
    const std::string versions = scene.tmp / "versions";
    std::vector<std::string> steps;
    for (const std::string& c : scene.sys.calls)
        if (c.starts_with("rename ") || c.starts_with("sync ") || c.starts_with("write ")) steps.push_back(c);
    EXPECT_EQ(steps, (std::vector<std::string>{"sync " + versions + "/2.0.partial",
                                               "rename " + versions + "/2.0.partial " + versions + "/2.0",
                                               "sync " + versions + "/2.0", "write " + scene.tmp / "current"}));
    EXPECT_EQ(readText(scene.tmp / "current"), "2.0\n");
    EXPECT_EQ(installed(scene.tmp.path), "2.0");
    EXPECT_EQ(listDir(versions), (std::vector<std::string>{"1.0", "2.0"}));
}

TEST(InstallSteps, AFailedStepLeavesTheInstalledVersionAndCurrentAsTheyWere) {
    // What stays of the new build: the staging folder, or the moved folder
    // that current doesn't name yet (installed again by the next start).
    const char* left[] = {"2.0.partial", "2.0.partial", "2.0", "2.0"};
    for (size_t i = 0; i < std::size(left); ++i) {
        InstalledOne scene;
        const std::string versions = scene.tmp / "versions";
        const std::string steps[] = {"sync " + versions + "/2.0.partial",
                                     "rename " + versions + "/2.0.partial " + versions + "/2.0",
                                     "sync " + versions + "/2.0", "write " + scene.tmp / "current"};
        const std::string& step = steps[i];
        scene.sys.failures.emplace(step, Error::sys("injected", step, EIO));
        auto r = scene.installTwo();
        ASSERT_FALSE(r) << step;
        EXPECT_TRUE(r.error().text().starts_with("injected " + step)) << r.error().text();
        EXPECT_TRUE(r.error().is(std::errc::io_error)) << step;
        EXPECT_EQ(readText(scene.tmp / "current"), "1.0\n") << step;
        EXPECT_EQ(installed(scene.tmp.path), "1.0") << step;
        EXPECT_EQ(readText(scene.tmp / "versions/1.0/game"), "x") << step;
        // No download or temporary file of current stays behind.
        EXPECT_EQ(listDir(versions), (std::vector<std::string>{"1.0", left[i]})) << step;
        EXPECT_EQ(listDir(scene.tmp.path), (std::vector<std::string>{"current", "versions"})) << step;
    }
}

TEST(InstallRunnable, OnlyAFileOfTheBuildMarkedExecutableCanStart) {
    TempDir tmp;
    const std::string build = tmp / "2.0.partial";
    writeText(build + "/game", "#!/bin/sh\n", 0755);
    writeText(build + "/readme", "text", 0644);
    ASSERT_TRUE(makeDirs(build + "/bin"));
    ASSERT_EQ(::symlink("/bin/sh", (build + "/shell").c_str()), 0);
    ASSERT_EQ(::symlink("game", (build + "/start").c_str()), 0);
    struct Case {
        const char* run;
        const char* error;  // empty: it can start
    } cases[] = {
        {"game", ""},
        {"bin/../game", ""},
        {"start", ""},
        {"", "the download has no Quillhaven.x86_64"},
        {"missing", "the download has no missing"},
        {"readme", "the game's executable readme is not marked executable"},
        {"bin", "the game's executable bin is not a file"},
        {".", "the game's executable . lies outside its build"},
        {"../../bin/sh", "the game's executable ../../bin/sh lies outside its build"},
        {"shell", "the game's executable shell lies outside its build"},
    };
    for (const Case& c : cases) {
        auto r = checkRunnable(build, c.run);
        EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.run;
    }
}

TEST(InstallSteps, ABuildThatCantStartNeverBecomesCurrent) {
    InstalledOne scene;
    scene.archive = gzip(tarStream({{.name = "game", .mode = 0644, .content = "#!/bin/sh\n"}}));
    scene.sys.served[InstalledOne::kUrl] = scene.archive;
    auto r = scene.installTwo();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the game's executable game is not marked executable");
    EXPECT_EQ(installed(scene.tmp.path), "1.0");
    EXPECT_EQ(listDir(scene.tmp / "versions"), std::vector<std::string>{"1.0"});
}

// A build whose download a stopped launcher left half-way.
struct HalfDownloaded : InstalledOne {
    std::string partial = tmp / ("versions/download-" + sha256Hex(archive) + ".part");
    HalfDownloaded() { writeText(partial, archive.substr(0, archive.size() / 2), 0600); }
    static std::string sha256Hex(std::string_view bytes) {
        Sha256 digest = *Sha256::start("test");
        digest.add(bytes);
        return *digest.hex();
    }
};

TEST(InstallResume, ContinuesTheBuildsOwnPartialDownloadAndDropsOthers) {
    HalfDownloaded scene;
    scene.sys.servesRanges = true;
    const std::string versions = scene.tmp / "versions";
    // Another build's, in upper case too; and names that are no partial download.
    const std::string others[] = {"download-" + std::string(64, 'b') + ".part", "download-" + std::string(64, 'C') + ".part"};
    const std::string strangers[] = {"download-" + std::string(63, 'b') + ".part", "download-" + std::string(64, 'g') + ".part",
                                     "download-" + std::string(64, 'b') + ".partial", "notes.part"};
    for (const std::string& name : others) writeText(versions + "/" + name, "old", 0600);
    for (const std::string& name : strangers) writeText(versions + "/" + name, "x", 0600);
    ASSERT_TRUE(makeDirs(versions + "/download-" + std::string(64, 'd') + ".part"));  // a folder: a version's

    auto r = scene.installTwo();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(scene.sys.callsTo("GET "),
              std::vector<std::string>{"GET " + std::string(InstalledOne::kUrl) + " (Range: bytes=" +
                                       std::to_string(scene.archive.size() / 2) + "-)"});
    EXPECT_EQ(installed(scene.tmp.path), "2.0");
    EXPECT_FALSE(exists(scene.partial));
    for (const std::string& name : others) EXPECT_FALSE(exists(versions + "/" + name)) << name;
    for (const std::string& name : strangers) EXPECT_TRUE(exists(versions + "/" + name)) << name;
    EXPECT_TRUE(isFolder(versions + "/download-" + std::string(64, 'd') + ".part"));
}

TEST(InstallResume, AFailedDownloadKeepsItsBytesAndADamagedOneGoes) {
    HalfDownloaded broken;
    broken.sys.served.clear();
    auto r = broken.installTwo();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "download: 404 Not Found");
    EXPECT_EQ(readText(broken.partial), broken.archive.substr(0, broken.archive.size() / 2));
    EXPECT_EQ(installed(broken.tmp.path), "1.0");

    // Bytes that are not the build's start make the whole file fail its
    // check: it goes, so that the next start fetches all of it.
    HalfDownloaded damaged;
    damaged.sys.servesRanges = true;
    writeText(damaged.partial, std::string(damaged.archive.size() / 2, 'x'), 0600);
    auto bad = damaged.installTwo();
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("the download is damaged (checksum ")) << bad.error().text();
    EXPECT_EQ(listDir(damaged.tmp / "versions"), std::vector<std::string>{"1.0"});
    EXPECT_EQ(installed(damaged.tmp.path), "1.0");
}

}  // namespace
