#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "launcher/install.h"
#include "tests/unit/archive_fixtures.h"

using namespace archivefx;

namespace {

void makeVersion(const std::string& path, long mtime) {
    ASSERT_TRUE(makeDirs(path + "/data"));
    writeBytes(path + "/game", "x");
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
    writeBytes(tmp / "download-123", "archive");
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
    writeBytes(tmp / "file", "not a folder");
    prune(tmp / "file", "1");
    EXPECT_EQ(readBytes(tmp / "file"), "not a folder");
}

TEST(Install, RefusesAVersionThatIsNotOneFolderName) {
    TempDir tmp;
    const HttpClient client(15);
    noProgress progress;
    const Build build{"http://127.0.0.1:9/build.tgz", std::string(64, '0'), "game"};
    using namespace std::string_literals;
    for (std::string version : {""s, "."s, ".."s, "../x"s, "a/b"s, "/abs"s, "a\0b"s}) {
        auto r = install(client, tmp.path, version, progress, build);
        ASSERT_FALSE(r) << quote(version);
        EXPECT_EQ(r.error().text(), "bad version in the manifest: " + quote(version));
    }
    EXPECT_TRUE(listingIsEmpty(tmp.path));
}

}  // namespace
