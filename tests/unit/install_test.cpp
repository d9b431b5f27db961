#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "launcher/transfer/checksum.h"
#include "launcher/install/data_folder.h"
#include "launcher/install/install.h"
#include "launcher/install/make_version.h"
#include "launcher/platform/lock.h"
#include "tests/unit/archive_fixtures.h"
#include "tests/unit/recording_system.h"

using namespace quillhaven;

using namespace archivefx;

namespace {

VersionName named(std::string_view text) { return *VersionName::of(text); }

// A folder that looks like an installed build, last changed at mtime.
void fakeVersion(const std::string& path, long mtime) {
    ASSERT_TRUE(makeDirs(path + "/data"));
    writeText(path + "/game", "x");
    timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(Prune, KeepsTheNewVersionAndTheNewestOtherWithTheirRecords) {
    TempDir tmp;
    const DataFolder folder(tmp.path);
    fakeVersion(tmp / "versions/A", 1000);
    fakeVersion(tmp / "versions/B", 3000);
    fakeVersion(tmp / "versions/D", 2000);
    fakeVersion(tmp / "versions/C", 100);
    fakeVersion(tmp / "versions/X.partial", 10);
    writeText(tmp / "versions/download-123", "archive");
    for (const char* v : {"A", "B", "C", "D"}) writeText(tmp / ("indexes/" + std::string(v)), "record");
    prune(folder, named("C"));
    for (const char* gone : {"versions/A", "versions/D", "indexes/A", "indexes/D"})
        EXPECT_FALSE(exists(tmp / gone)) << gone;
    for (const char* kept : {"versions/B", "versions/C", "versions/X.partial", "versions/download-123", "indexes/B",
                             "indexes/C"})
        EXPECT_TRUE(exists(tmp / kept)) << kept;
}

TEST(Prune, NeverFollowsALinkedVersionFolder) {
    TempDir tmp;
    fakeVersion(tmp / "elsewhere", 500);
    fakeVersion(tmp / "versions/old", 1000);
    fakeVersion(tmp / "versions/older", 900);
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "versions/linked").c_str()), 0);
    prune(DataFolder(tmp.path), named("new"));
    EXPECT_TRUE(exists(tmp / "versions/old"));
    EXPECT_FALSE(exists(tmp / "versions/older"));
    EXPECT_TRUE(exists(tmp / "versions/linked"));
    EXPECT_TRUE(exists(tmp / "elsewhere/game"));
}

TEST(Prune, ListingFailureRemovesNothing) {
    TempDir tmp;
    prune(DataFolder(tmp / "missing"), named("1"));
    writeText(tmp / "data/versions", "not a folder");
    prune(DataFolder(tmp / "data"), named("1"));
    EXPECT_EQ(readText(tmp / "data/versions"), "not a folder");
}

// What a killed launcher may leave beside what must stay: the temporaries
// go with either clearer, staging folders, old chunk folders and stale
// records only with clearLeftovers, which an install runs.
TEST(Leftovers, OnlyTheLaunchersOwnTemporariesGo) {
    // A partly downloaded archive is the archive's unpacking to judge, which knows the build.
    const std::string partial = "versions/download-" + std::string(64, 'a') + ".part";
    const char* temporaries[] = {"versions/download-123", "launcher-42", "download-7", ".current-99", ".channel-12",
                                 ".quillhaven.svg-5", ".install-id-3"};
    // A file where version "notes" would be staged is no player's either.
    const char* installLeftovers[] = {"versions/2.0.partial/game", "versions/notes.partial", "chunks/2/def",
                                      "indexes/9.9", "indexes/.1.0-77"};
    const char* kept[] = {partial.c_str(), "versions/download-12x", "versions/download-", "launcher-x",
                          "launcher-", ".current-", ".current-1a", "current", "launcher.log",
                          "quillhaven-launcher", "quillhaven.svg", "saves.partial", kLockFileName.data(),
                          "channel", ".channel-", ".quillhaven.svg-", "indexes/1.0", "install-id",
                          "versions/1.0/game", "versions/download-5/game", "mods.partial/game"};
    struct Case {
        const char* name;
        void (*clear)(const DataFolder&);
        bool installing;
    } cases[] = {
        {"clearLeftovers", [](const DataFolder& f) { clearLeftovers(f, std::nullopt); }, true},
        {"clearTemporaryFiles", [](const DataFolder& f) { clearTemporaryFiles(f); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        for (const char* name : temporaries) writeText(tmp / name, "x");
        for (const char* name : installLeftovers) writeText(tmp / name, "x");
        for (const char* name : kept) writeText(tmp / name, "x");
        const DataFolder folder(tmp.path);
        EXPECT_TRUE(leftoversFound(folder));

        c.clear(folder);
        for (const char* name : temporaries) EXPECT_FALSE(exists(tmp / name)) << name;
        for (const char* name : installLeftovers) EXPECT_EQ(exists(tmp / name), !c.installing) << name;
        for (const char* name : kept) EXPECT_TRUE(exists(tmp / name)) << name;
        EXPECT_EQ(leftoversFound(folder), !c.installing);
    }
}

// A stopped install goes on from its staging folder; any other is a dead
// end, and earlier launchers' fetched chunks have no use any more.
TEST(Leftovers, OnlyTheStagingFolderOfTheVersionBeingMadeStays) {
    TempDir tmp;
    writeText(tmp / "versions/2.partial/data/big.pak", "half");
    writeText(tmp / "versions/3.partial/game", "x");
    writeText(tmp / "chunks/2/def", "x");
    writeText(tmp / "chunks/3/abc", "x");
    // A staging folder a player replaced with a link goes as a link.
    writeText(tmp / "elsewhere/save.dat", "the player's own");
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "versions/4.partial").c_str()), 0);

    clearLeftovers(DataFolder(tmp.path), named("2"));
    EXPECT_EQ(readText(tmp / "versions/2.partial/data/big.pak"), "half");
    EXPECT_EQ(listDir(tmp / "versions"), std::vector<std::string>{"2.partial"});
    EXPECT_FALSE(exists(tmp / "chunks"));
    EXPECT_EQ(readText(tmp / "elsewhere/save.dat"), "the player's own");

    // With nothing being made, the last staging folder goes too.
    clearLeftovers(DataFolder(tmp.path), std::nullopt);
    EXPECT_TRUE(listingIsEmpty(tmp / "versions"));
}

// Folders of the launcher's that a player replaced with links are never
// emptied through them.
TEST(Leftovers, NothingGoesThroughALinkedChunksOrRecordsFolder) {
    TempDir tmp;
    writeText(tmp / "elsewhere/chunks/abc", "the player's own");
    writeText(tmp / "elsewhere/records/9.9", "the player's own");
    ASSERT_EQ(::symlink((tmp / "elsewhere/chunks").c_str(), (tmp / "chunks").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "elsewhere/records").c_str(), (tmp / "indexes").c_str()), 0);
    const DataFolder folder(tmp.path);
    EXPECT_FALSE(leftoversFound(folder));
    clearLeftovers(folder, std::nullopt);
    EXPECT_EQ(readText(tmp / "elsewhere/chunks/abc"), "the player's own");
    EXPECT_EQ(readText(tmp / "elsewhere/records/9.9"), "the player's own");
    EXPECT_TRUE(exists(tmp / "chunks"));
    EXPECT_TRUE(exists(tmp / "indexes"));
}

TEST(VersionNames, OnlyOneFolderNameTheLauncherDoesntKeepForItself) {
    using namespace std::string_literals;
    const std::string plain = "is not one plain folder name";
    struct Case {
        std::string version;
        std::string why;  // how the reason starts
    } bad[] = {
        {""s, plain}, {"."s, plain}, {".."s, plain}, {"../x"s, plain}, {"a/b"s, plain}, {"/abs"s, plain},
        {"a\0b"s, plain}, {" 2"s, plain}, {"2 "s, plain}, {"2\n"s, plain}, {"\u00a02"s, plain},
        {"2\u3000"s, plain}, {"a\x01b"s, plain}, {"a\tb"s, plain}, {"2\x7f"s, plain}, {"2\u0085"s, plain},
        {"2\u0080x"s, plain},
        // Names the launcher keeps for itself: a staging folder, and one whose
        // staging folder's name would be too long.
        {"1.partial"s, "ends in \".partial\""}, {".partial"s, "ends in \".partial\""},
        {std::string(248, 'v'), "is longer than 247 bytes"},
    };
    for (const Case& c : bad) {
        auto v = VersionName::of(c.version);
        ASSERT_FALSE(v) << quote(c.version);
        EXPECT_TRUE(v.error().text().starts_with("bad version " + quote(c.version) + ": " + c.why))
            << v.error().text();
        EXPECT_FALSE(isPlainVersion(c.version)) << quote(c.version);
    }
    // The longest that still fits, and names that merely look like the launcher's own.
    for (std::string version : {std::string(247, 'v'), "1.partial.2"s, "download-1"s, "2.0 beta"s}) {
        auto v = VersionName::of(version);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_EQ(v->text(), version);
    }
}

// Version 1.0 installed and current, and a 2.0 build served whose archive
// holds "game".
struct InstalledOne {
    static constexpr const char* kUrl = "http://h/game-2.0.tar.gz";
    TempDir tmp;
    RecordingSystem sys;
    std::string archive = gzip(tarStream({{.name = "game", .mode = 0755, .content = "#!/bin/sh\n"}}));

    InstalledOne() {
        fakeVersion(tmp / "versions/1.0", 1000);
        writeText(tmp / "current", "1.0\n");
        sys.served[kUrl] = archive;
    }
    Result<> installTwo() {
        Sha256 digest = *Sha256::start("test");
        digest.add(archive);
        NoProgress progress;
        const DataFolder folder(tmp.path);
        clearLeftovers(folder, named("2.0"));
        return makeVersion(sys, folder, named("2.0"), {kUrl, *digest.hex(), "game"}, progress);
    }
};

// The build's files reach the disk before any name leads to them, its
// rename and record before current names it, and current is written last,
// so that a power cut at any point leaves a startable version.
TEST(InstallSteps, FlushesMovesIntoPlaceRecordsFlushesAgainThenWritesCurrent) {
    InstalledOne scene;
    ASSERT_TRUE(scene.installTwo());
    const std::string versions = scene.tmp / "versions";
    std::vector<std::string> steps;
    for (const std::string& c : scene.sys.calls)
        if (c.starts_with("rename ") || c.starts_with("sync ") || c.starts_with("write ")) steps.push_back(c);
    EXPECT_EQ(steps, (std::vector<std::string>{"sync " + versions + "/2.0.partial",
                                               "rename " + versions + "/2.0.partial " + versions + "/2.0",
                                               "write " + scene.tmp / "indexes/2.0", "sync " + versions + "/2.0",
                                               "write " + scene.tmp / "current"}));
    EXPECT_EQ(readText(scene.tmp / "current"), "2.0\n");
    EXPECT_EQ(installed(scene.tmp.path), "2.0");
    EXPECT_EQ(listDir(versions), (std::vector<std::string>{"1.0", "2.0"}));
    EXPECT_TRUE(readText(scene.tmp / "indexes/2.0").starts_with("quillhaven-index 1\nfrom " +
                                                              *sha256Hex(scene.archive) + "\n"));
}

TEST(InstallSteps, AFailedStepLeavesTheInstalledVersionAndCurrentAsTheyWere) {
    // What stays of the new build: the staging folder, or the moved folder
    // that current doesn't name yet (made current by the next start), with
    // its record.
    const char* left[] = {"2.0.partial", "2.0.partial", "2.0", "2.0"};
    for (size_t i = 0; i < std::size(left); ++i) {
        InstalledOne scene;
        const std::string versions = scene.tmp / "versions";
        const std::string steps[] = {"sync " + versions + "/2.0.partial",
                                     "rename " + versions + "/2.0.partial " + versions + "/2.0",
                                     "sync " + versions + "/2.0", "write " + scene.tmp / "current"};
        const std::string& step = steps[i];
        const bool moved = left[i] == std::string_view("2.0");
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
        const std::vector<std::string> top =
            moved ? std::vector<std::string>{"current", "indexes", "versions"} : std::vector<std::string>{"current", "versions"};
        EXPECT_EQ(listDir(scene.tmp.path), top) << step;
        EXPECT_EQ(exists(scene.tmp / "indexes/2.0"), moved) << step;
    }
}

// The version is in place by then: a record that can't be written costs the
// next switch back a download, never the install.
TEST(InstallSteps, AFailedRecordIsOnlyLogged) {
    InstalledOne scene;
    const std::string step = "write " + scene.tmp / "indexes/2.0";
    scene.sys.failures.emplace(step, Error::sys("injected", step, EIO));
    auto r = scene.installTwo();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(installed(scene.tmp.path), "2.0");
    EXPECT_FALSE(exists(scene.tmp / "indexes/2.0"));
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
    // An installed version that lost its executable is told apart from a download without one.
    for (const auto& [run, error] : {std::pair{"", "Quillhaven.x86_64 is missing"}, {"missing", "missing is missing"}}) {
        auto r = checkRunnable(build, run, Checking::installed);
        EXPECT_EQ(r ? "" : r.error().text(), error) << run;
    }
    EXPECT_TRUE(checkRunnable(build, "start", Checking::installed));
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
    EXPECT_FALSE(exists(scene.tmp / "indexes/2.0"));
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
                                     "download-" + std::string(64, 'b') + ".parts", "notes.part"};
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
