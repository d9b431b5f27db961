#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>

#include "launcher/chunks/chunk_fetch.h"
#include "launcher/install/assemble.h"
#include "launcher/install/data_folder.h"
#include "launcher/install/make_version.h"
#include "launcher/platform/interrupt.h"
#include "launcher/transfer/checksum.h"
#include "publish/chunker.h"
#include "tests/unit/archive_fixtures.h"
#include "tests/unit/recording_system.h"

using namespace quillhaven;
using namespace archivefx;

namespace {

constexpr std::string_view kStore = "http://store.test/chunks/";

// Keeps the byte counts shown for each kind of work, in order.
class Quiet : public Progress {
public:
    std::map<Work, std::vector<std::pair<int64_t, int64_t>>> shown;
    void fraction(int64_t done, int64_t total, Work work) override { shown[work].emplace_back(done, total); }
    void status(std::string_view) override {}
    std::pair<int64_t, int64_t> last(Work work) { return shown[work].empty() ? std::pair{-1L, -1L} : shown[work].back(); }
};

using Files = std::map<std::string, std::pair<std::string, unsigned>>;
using LinkList = std::vector<IndexLink>;

int64_t sizeOf(const Files& files) {
    int64_t total = 0;
    for (const auto& [path, file] : files) total += int64_t(file.first.size());
    return total;
}

// Whether the counts shown grew step by step to their total: more than a
// few of them, never going back, the last one all of it.
void expectMoving(const std::vector<std::pair<int64_t, int64_t>>& shown, int64_t total) {
    ASSERT_GT(shown.size(), 3u);
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_LE(shown[i - 1].first, shown[i].first);
    EXPECT_EQ(shown.back(), (std::pair{total, total}));
}

// A build published as the publisher does: its files cut into chunks, each
// chunk served from the store, the index served beside it.
struct Published {
    BuildIndex index;
    std::string text;
    Build build;
};

Published publish(RecordingSystem& sys, const std::string& version, const Files& files, const LinkList& links = {}) {
    Published p;
    for (const auto& [path, file] : files) {
        IndexFile f{.path = path, .mode = file.second, .size = int64_t(file.first.size())};
        std::string_view rest = file.first;
        while (!rest.empty()) {
            const std::string bytes(rest.substr(0, nextCut(rest)));
            rest.remove_prefix(bytes.size());
            ChunkRef c{.sha256 = *sha256Hex(bytes), .size = uint32_t(bytes.size())};
            const std::string stored = rawDeflate(bytes);
            c.stored = uint32_t(stored.size());
            sys.served[chunkUrl(std::string(kStore), c)] = stored;
            f.chunks.push_back(c);
        }
        p.index.files.push_back(f);
    }
    p.index.links = links;
    p.text = writeIndex(p.index);
    const std::string indexUrl = "http://store.test/" + version + ".index";
    sys.served[indexUrl] = p.text;
    std::vector<TarEntry> entries;
    for (const auto& [path, file] : files) entries.push_back({.name = path, .mode = file.second, .content = file.first});
    for (const IndexLink& l : links) entries.push_back({.name = l.path, .type = '2', .link = l.target});
    const std::string archive = gzip(tarStream(entries));
    const std::string archiveUrl = "http://store.test/" + version + ".tar.gz";
    sys.served[archiveUrl] = archive;
    p.build = {.url = archiveUrl, .sha256 = *sha256Hex(archive), .run = "game",
               .index = IndexRef{indexUrl, *sha256Hex(p.text), std::string(kStore)}};
    return p;
}

const std::string kGame = "#!/bin/sh\n";

// As the launcher's run makes a version: what a stopped run left cleared
// first, but the version's own staging folder.
Result<> make(RecordingSystem& sys, const std::string& dir, std::string_view version, const Build& build,
              Progress& progress) {
    const DataFolder folder(dir);
    const VersionName v = *VersionName::of(version);
    clearLeftovers(folder, v);
    return makeVersion(sys, folder, v, build, progress);
}

// The record a version made from the build's index keeps.
std::string recordOf(const Published& p) {
    BuildIndex record = p.index;
    record.from = p.build.index->sha256;
    return writeIndex(record);
}

// What the record at path says its version was made from.
std::string recordedFrom(const std::string& path) {
    auto record = readIndexFile(path);
    return record ? record->from : "<" + record.error().text() + ">";
}

Error lostConnection(const std::string& url) {
    return Error("GET " + url + ": Couldn't connect", HttpFailure::noConnection);
}

// The number of names the file at path has.
nlink_t namesOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

const IndexFile& fileOf(const BuildIndex& index, std::string_view path) {
    for (const IndexFile& f : index.files)
        if (f.path == path) return f;
    ADD_FAILURE() << "no " << path << " in the index";
    static const IndexFile none;
    return none;
}

// Version 1 and version 2, where 2 inserts a few bytes into the middle of a
// 3 MiB file, drops one file and adds another.
struct PatchTest : ::testing::Test {
    TempDir tmp;
    RecordingSystem sys;
    Quiet progress;
    Files v1files{{"game", {kGame, 0755}},
                  {"data/big.pak", {noise(3 << 20, 1), 0644}},
                  {"data/old.pak", {noise(300000, 2), 0644}}};
    Files v2files;
    Published v1, v2;

    void SetUp() override {
        v1 = publish(sys, "1", v1files, {{"data/latest.pak", "big.pak"}});
        v2files = v1files;
        v2files["data/big.pak"].first.insert(1 << 20, "patched");
        v2files.erase("data/old.pak");
        v2files["data/new.pak"] = {noise(100000, 3), 0600};
        v2 = publish(sys, "2", v2files, {{"data/latest.pak", "new.pak"}});
        ASSERT_TRUE(make(sys, tmp.path, "1", v1.build, progress));
        sys.calls.clear();
        progress.shown.clear();
    }

    std::vector<std::string> chunkGets() const {
        std::vector<std::string> gets;
        for (const std::string& c : sys.callsTo("GET " + std::string(kStore))) gets.push_back(c);
        return gets;
    }

    void expectInstalled(const std::string& version, const Files& files) {
        EXPECT_EQ(readText(tmp / "current"), version + "\n");
        expectInstalledFiles(version, files);
    }

    void expectInstalledFiles(const std::string& version, const Files& files) {
        for (const auto& [path, file] : files) {
            EXPECT_TRUE(readText(tmp / ("versions/" + version + "/" + path)) == file.first) << path;
            EXPECT_EQ(modeOf(tmp / ("versions/" + version + "/" + path)), file.second | 0644) << path;
        }
    }
};

TEST_F(PatchTest, AFirstInstallComesFromTheStoreAndKeepsItsRecord) {
    expectInstalled("1", v1files);
    // The record says which index the version came from, before the index itself.
    const std::string record = readText(tmp / "indexes/1");
    EXPECT_TRUE(record.starts_with("quillhaven-index 1\nfrom " + v1.build.index->sha256 + "\n")) << record.substr(0, 100);
    EXPECT_EQ(record, recordOf(v1));
    EXPECT_FALSE(exists(tmp / "versions/1.partial"));
}

TEST_F(PatchTest, AnUpdateFetchesOnlyTheChunksItLacks) {
    ASSERT_TRUE(make(sys, tmp.path, "2", v2.build, progress));
    expectInstalled("2", v2files);
    char target[64] = {};
    ASSERT_GT(::readlink((tmp / "versions/2/data/latest.pak").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "new.pak");
    EXPECT_TRUE(sys.callsTo("GET http://store.test/2.tar.gz").empty());
    // The chunk around the insertion (or two) and the new file's one.
    EXPECT_GE(chunkGets().size(), 2u);
    EXPECT_LE(chunkGets().size(), 3u);
    const auto [fetched, toFetch] = progress.last(Work::download);
    EXPECT_EQ(fetched, toFetch);
    EXPECT_LT(toFetch, 1 << 20);
    // Writing the build shows as it goes, chunk by chunk.
    expectMoving(progress.shown[Work::write], sizeOf(v2files));
    EXPECT_EQ(readText(tmp / "indexes/2"), recordOf(v2));
    EXPECT_EQ(readText(tmp / "indexes/1"), recordOf(v1));  // its version is kept too
    EXPECT_FALSE(exists(tmp / "versions/2.partial"));
}

TEST_F(PatchTest, AnInstalledFileAModChangedIsFetchedInstead) {
    std::string modded = v1files["data/big.pak"].first;
    modded[100] ^= 1;
    writeText(tmp / "versions/1/data/big.pak", modded);
    ASSERT_TRUE(make(sys, tmp.path, "2", v2.build, progress));
    expectInstalled("2", v2files);
    EXPECT_TRUE(sys.callsTo("GET http://store.test/2.tar.gz").empty());
    const std::string firstChunk = fileOf(v2.index, "data/big.pak").chunks[0].sha256.hex();
    EXPECT_EQ(sys.callsTo("GET " + std::string(kStore) + firstChunk.substr(0, 2) + "/" + firstChunk).size(), 1u);
}

TEST_F(PatchTest, AChunkUnlikeItsHashIsRefusedAndTheArchiveInstalls) {
    const ChunkRef& c = fileOf(v2.index, "data/new.pak").chunks[0];  // which version 1 lacks
    std::string other = noise(size_t(c.size), 99);
    sys.served[chunkUrl(std::string(kStore), c)] = rawDeflate(other);
    ASSERT_TRUE(make(sys, tmp.path, "2", v2.build, progress));
    expectInstalled("2", v2files);
    EXPECT_EQ(sys.callsTo("GET http://store.test/2.tar.gz").size(), 1u);
    EXPECT_EQ(recordedFrom(tmp / "indexes/2"), v2.build.sha256);

    // Without the archive the update fails, and version 1 stays current.
    sys.served.erase(v2.build.url);
    ASSERT_TRUE(removeAll(tmp / "versions/2"));
    ASSERT_TRUE(sys.writeFileAtomic(tmp / "current", "1\n"));
    auto failed = make(sys, tmp.path, "2", v2.build, progress);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "download: 404 Not Found");
    EXPECT_EQ(readText(tmp / "current"), "1\n");
    EXPECT_FALSE(exists(tmp / "versions/2"));
    EXPECT_FALSE(exists(tmp / "versions/2.partial"));
}

// The staging folder is what a stopped update goes on from: what the first
// run fetched is not fetched again.
TEST_F(PatchTest, AStoppedUpdateKeepsItsStagingFolderAndFetchesOnlyWhatItLacks) {
    // The last in the build's order: every other chunk is taken before it fails.
    const ChunkRef& gone = fileOf(v2.index, "data/new.pak").chunks.back();
    const std::string url = chunkUrl(std::string(kStore), gone);
    sys.failures.emplace("GET " + url, lostConnection(url));
    auto failed = make(sys, tmp.path, "2", v2.build, progress);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "GET " + url + ": Couldn't connect");
    EXPECT_EQ(readText(tmp / "current"), "1\n");
    EXPECT_FALSE(exists(tmp / "versions/2"));
    EXPECT_TRUE(isFolder(tmp / "versions/2.partial"));
    const std::vector<std::string> first = chunkGets();
    ASSERT_GT(first.size(), 1u);

    sys.failures.clear();
    sys.calls.clear();
    ASSERT_TRUE(make(sys, tmp.path, "2", v2.build, progress));
    expectInstalled("2", v2files);
    EXPECT_EQ(chunkGets(), std::vector<std::string>{"GET " + url});
    EXPECT_TRUE(sys.callsTo("GET " + v2.build.url).empty());
    EXPECT_FALSE(exists(tmp / "versions/2.partial"));
}

TEST_F(PatchTest, AnIndexUnlikeItsHashIsRefusedForTheArchive) {
    Build build = v2.build;
    build.index->sha256 = std::string(64, '0');
    auto refused = fetchIndex(sys.http(), *build.index);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "index: the download is damaged (checksum " +
                                          v2.build.index->sha256.substr(0, 12) + ", expected 000000000000)");
    sys.calls.clear();
    ASSERT_TRUE(make(sys, tmp.path, "2", build, progress));
    expectInstalled("2", v2files);
    EXPECT_TRUE(chunkGets().empty());
    EXPECT_EQ(sys.callsTo("GET " + v2.build.url).size(), 1u);
    EXPECT_EQ(recordedFrom(tmp / "indexes/2"), v2.build.sha256);
}

TEST_F(PatchTest, AnIndexIsJudgedByItsHashBeforeWhatItSays) {
    const std::string broken = "quillhaven-index 1\nfolder a\n" + std::string(100000, '\n');
    sys.served["http://store.test/broken.index"] = broken;
    IndexRef ref{"http://store.test/broken.index", std::string(64, '0'), std::string(kStore)};
    auto damaged = fetchIndex(sys.http(), ref);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().text(), "index: the download is damaged (checksum " + sha256Hex(broken)->substr(0, 12) +
                                          ", expected 000000000000)");
    ref.sha256 = *sha256Hex(broken);
    auto bad = fetchIndex(sys.http(), ref);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "bad index: line 2: unknown entry \"folder\"");
}

TEST_F(PatchTest, AHostileIndexWritesNothingOutsideTheVersion) {
    Published hostile = publish(sys, "evil", {{"game", {kGame, 0755}}, {"../../escaped", {"x", 0644}}},
                                {{"up", "../../.."}});
    const DataFolder folder(tmp.path);
    const VersionName evil = *VersionName::of("evil");
    auto index = fetchIndex(sys.http(), *hostile.build.index);
    ASSERT_TRUE(index) << index.error().text();
    const ChunkStore store{sys.http(), std::string(kStore), "installing"};
    auto refused =
        assemble(sys, *index, folder.staging(evil), Into::staging, folder.staging(evil), {}, &store, progress);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "bad entry in the download: ../../escaped");
    // Nor does its archive, the store of last resort.
    auto failed = make(sys, tmp.path, "evil", hostile.build, progress);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "bad entry in the download: ../../escaped");
    EXPECT_FALSE(exists(tmp / "escaped"));
    EXPECT_FALSE(exists(tmp / "versions/escaped"));
    EXPECT_FALSE(exists(tmp / "versions/evil"));
    EXPECT_FALSE(exists(tmp / "versions/evil.partial"));
    EXPECT_EQ(readText(tmp / "current"), "1\n");

    // A link leading out is skipped, as an archive's is.
    Published linked = publish(sys, "linked", {{"game", {kGame, 0755}}}, {{"up", "../../.."}});
    sys.calls.clear();
    ASSERT_TRUE(make(sys, tmp.path, "linked", linked.build, progress));
    EXPECT_TRUE(sys.callsTo("GET " + linked.build.url).empty());
    EXPECT_FALSE(exists(tmp / "versions/linked/up"));
}

TEST_F(PatchTest, RepairPutsBackOnlyWhatDiffers) {
    ASSERT_TRUE(make(sys, tmp.path, "2", v2.build, progress));
    // The store is then the only other place for a chunk.
    ASSERT_TRUE(removeAll(tmp / "versions/1"));
    const std::string v = tmp / "versions/2" + "/";
    std::string damaged = v2files["data/big.pak"].first;
    damaged[(2 << 20) + 5] ^= 1;
    writeText(v + "data/big.pak", damaged);
    ASSERT_EQ(::unlink((v + "data/new.pak").c_str()), 0);
    ASSERT_EQ(::chmod((v + "game").c_str(), 0644), 0);
    ASSERT_EQ(::unlink((v + "data/latest.pak").c_str()), 0);
    ASSERT_EQ(::symlink("elsewhere", (v + "data/latest.pak").c_str()), 0);
    writeText(v + "mods/mine.pak", "the player's own");
    sys.calls.clear();
    progress.shown.clear();

    auto repaired = make(sys, tmp.path, "2", v2.build, progress);
    ASSERT_TRUE(repaired) << repaired.error().text();
    expectInstalled("2", v2files);
    char target[64] = {};
    ASSERT_GT(::readlink((v + "data/latest.pak").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "new.pak");
    EXPECT_EQ(readText(v + "mods/mine.pak"), "the player's own");
    // The damaged chunk and the deleted file's; the executable's mode needed none.
    EXPECT_EQ(chunkGets().size(), 2u);
    // The damaged file is mended where it is: only the missing one is renamed in.
    const std::vector<std::string> renames = sys.callsTo("rename ");
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_TRUE(renames[0].starts_with("rename " + tmp / "versions/2.partial/")) << renames[0];
    EXPECT_TRUE(renames[0].ends_with(" " + v + "data/new.pak")) << renames[0];
    // Checking every file and writing the damaged ones show as they go.
    expectMoving(progress.shown[Work::check], sizeOf(v2files));
    EXPECT_TRUE(progress.shown[Work::write].empty());
    EXPECT_FALSE(exists(tmp / "versions/2.partial"));
    EXPECT_EQ(readText(tmp / "indexes/2"), recordOf(v2));

    // An intact version is only read.
    sys.calls.clear();
    ASSERT_TRUE(make(sys, tmp.path, "2", v2.build, progress));
    EXPECT_TRUE(sys.callsTo("GET").empty());
    EXPECT_TRUE(sys.callsTo("rename").empty());
    EXPECT_TRUE(sys.callsTo("write").empty());
}

TEST_F(PatchTest, RepairNeverWritesThroughALinkedFolder) {
    ASSERT_TRUE(make(sys, tmp.path, "2", v2.build, progress));
    // The player's own, where the build has a file and beside it.
    writeText(tmp / "outside/big.pak/save.dat", "the player's own");
    writeText(tmp / "outside/notes.txt", "the player's own");
    ASSERT_TRUE(removeAll(tmp / "versions/2/data"));
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "versions/2/data").c_str()), 0);
    auto failed = make(sys, tmp.path, "2", v2.build, progress);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("can't repair " + tmp / "versions/2/data/")) << failed.error().text();
    EXPECT_TRUE(failed.error().text().ends_with(": its folder is a link")) << failed.error().text();
    EXPECT_EQ(listDir(tmp / "outside"), (std::vector<std::string>{"big.pak", "notes.txt"}));
    EXPECT_EQ(readText(tmp / "outside/big.pak/save.dat"), "the player's own");
    EXPECT_FALSE(exists(tmp / "versions/2.partial"));
    EXPECT_EQ(readText(tmp / "current"), "2\n");
}

TEST_F(PatchTest, RepairWithoutAnIndexPutsTheArchiveBackOverTheVersion) {
    Build noIndex = v2.build;
    noIndex.index.reset();
    ASSERT_TRUE(make(sys, tmp.path, "2", noIndex, progress));
    EXPECT_EQ(recordedFrom(tmp / "indexes/2"), v2.build.sha256);
    ASSERT_EQ(::unlink((tmp / "versions/2/data/big.pak").c_str()), 0);
    writeText(tmp / "versions/2/mods/mine.pak", "the player's own");
    sys.calls.clear();
    auto repaired = make(sys, tmp.path, "2", noIndex, progress);
    ASSERT_TRUE(repaired) << repaired.error().text();
    expectInstalled("2", v2files);
    EXPECT_EQ(readText(tmp / "versions/2/mods/mine.pak"), "the player's own");
    EXPECT_FALSE(exists(tmp / "versions/2.partial"));
    EXPECT_EQ(sys.callsTo("GET " + v2.build.url).size(), 1u);
}

// A power cut may keep a rename and lose the bytes renamed: what a repair
// puts back, from the index or the archive, is on disk before any of it
// takes a file's name.
TEST_F(PatchTest, RepairFlushesWhatItPutsBackBeforeRenamingIt) {
    Build noIndex = v2.build;
    noIndex.index.reset();
    const std::string staging = tmp / "versions/2.partial";
    for (const Build* build : {&v2.build, &noIndex}) {
        SCOPED_TRACE(build->index ? "from the index" : "from the archive");
        // Made from this very build, so that the next one repairs it.
        ASSERT_TRUE(make(sys, tmp.path, "2", *build, progress));
        ASSERT_EQ(::unlink((tmp / "versions/2/data/big.pak").c_str()), 0);
        sys.calls.clear();
        ASSERT_TRUE(make(sys, tmp.path, "2", *build, progress));
        const auto& calls = sys.calls;
        const auto flushed = std::find(calls.begin(), calls.end(), "sync " + staging) - calls.begin();
        const auto renamed = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) {
            return c.starts_with("rename " + staging + "/");
        }) - calls.begin();
        ASSERT_LT(renamed, std::ssize(calls));
        EXPECT_LT(flushed, renamed);
        expectInstalled("2", v2files);
    }
}

// Going back to a version still kept, made from the same index: nothing is
// fetched, moved or copied, only current changes.
TEST_F(PatchTest, ASwitchBackToAnIntactKeptVersionFetchesAndMovesNothing) {
    ASSERT_TRUE(make(sys, tmp.path, "2", v2.build, progress));
    sys.calls.clear();
    ASSERT_TRUE(make(sys, tmp.path, "1", v1.build, progress));
    expectInstalled("1", v1files);
    EXPECT_TRUE(sys.callsTo("GET").empty());
    EXPECT_TRUE(sys.callsTo("rename").empty());
    EXPECT_EQ(sys.callsTo("write "), std::vector<std::string>{"write " + tmp / "current"});
    EXPECT_EQ(readText(tmp / "indexes/1"), recordOf(v1));
    // The version left is the kept one now.
    expectInstalledFiles("2", v2files);
}

// A version published again under the same name is another build: it is
// made again, from the store with its old files as seeds, and the player's
// files in it stay while the old build's own go.
TEST_F(PatchTest, AReReleasedKeptVersionIsMadeAgainFromItsOwnFiles) {
    writeText(tmp / "versions/1/mods/mine.pak", "the player's own");
    Files again = v1files;
    again["data/big.pak"].first.insert(2 << 20, "released again");
    again.erase("data/old.pak");
    const Published v1again = publish(sys, "1", again, {{"data/latest.pak", "big.pak"}});
    sys.calls.clear();

    ASSERT_TRUE(make(sys, tmp.path, "1", v1again.build, progress));
    expectInstalled("1", again);
    EXPECT_EQ(readText(tmp / "versions/1/mods/mine.pak"), "the player's own");
    EXPECT_FALSE(exists(tmp / "versions/1/data/old.pak"));
    EXPECT_EQ(readText(tmp / "indexes/1"), recordOf(v1again));
    // No other version is installed: all but the chunk around the change
    // (or two) came from the folder itself.
    EXPECT_GE(chunkGets().size(), 1u);
    EXPECT_LE(chunkGets().size(), 2u);
    EXPECT_TRUE(sys.callsTo("GET " + v1again.build.url).empty());
    // Made where it is: the file that grew is written whole beside it and
    // renamed over the old one; the player's files never move.
    EXPECT_EQ(sys.callsTo("rename "),
              (std::vector<std::string>{"rename " + tmp / "versions/1.partial/0 " + tmp / "versions/1/data/big.pak"}));
    EXPECT_FALSE(exists(tmp / "versions/1.partial"));
}

// Making a kept version again never leaves it worse: a step that fails
// leaves it current and whole with the player's files in it, and the next
// start keeps them too.
TEST_F(PatchTest, AFailedStepOfRemakingAVersionKeepsItAndThePlayersFiles) {
    Files again = v1files;
    again["data/big.pak"].first.insert(2 << 20, "released again");
    const Published v1again = publish(sys, "1-again", again, {{"data/latest.pak", "big.pak"}});
    const std::string staging = tmp / "versions/1.partial", dir = tmp / "versions/1";
    for (const std::string& step : {"sync " + staging, "rename " + staging + "/0 " + dir + "/data/big.pak"}) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(make(sys, tmp.path, "1", v1.build, progress));
        writeText(dir + "/mods/mine.pak", "the player's own");
        sys.failures.emplace(step, Error::sys("injected", step, EIO));

        ASSERT_FALSE(make(sys, tmp.path, "1", v1again.build, progress));
        expectInstalled("1", v1files);
        EXPECT_EQ(readText(dir + "/mods/mine.pak"), "the player's own");

        sys.failures.clear();
        ASSERT_TRUE(make(sys, tmp.path, "1", v1again.build, progress));
        expectInstalled("1", again);
        EXPECT_EQ(readText(dir + "/mods/mine.pak"), "the player's own");
    }
}

// A file with other names shares its bytes with them: writing into it would
// change a file outside the version. It is replaced instead, in a staging
// folder and in an installed version alike.
TEST_F(PatchTest, AFileWithOtherNamesIsReplacedNeverWrittenInto) {
    // A stopped run's staged file, hard-linked to a file of the player's.
    std::string wrong = v2files["data/new.pak"].first;
    wrong[10] ^= 1;
    writeText(tmp / "outside.pak", wrong);
    ASSERT_TRUE(makeDirs(tmp / "versions/2.partial/data"));
    ASSERT_EQ(::link((tmp / "outside.pak").c_str(), (tmp / "versions/2.partial/data/new.pak").c_str()), 0);
    ASSERT_TRUE(make(sys, tmp.path, "2", v2.build, progress));
    expectInstalled("2", v2files);
    EXPECT_TRUE(readText(tmp / "outside.pak") == wrong);
    EXPECT_EQ(namesOf(tmp / "versions/2/data/new.pak"), 1u);

    // An installed file the player hard-linked elsewhere, then damaged.
    const std::string big = tmp / "versions/2/data/big.pak";
    ASSERT_EQ(::link(big.c_str(), (tmp / "backup.pak").c_str()), 0);
    std::string damaged = v2files["data/big.pak"].first;
    damaged[5] ^= 1;
    writeText(big, damaged);
    ASSERT_TRUE(readText(tmp / "backup.pak") == damaged);
    ASSERT_TRUE(make(sys, tmp.path, "2", v2.build, progress));
    expectInstalled("2", v2files);
    EXPECT_TRUE(readText(tmp / "backup.pak") == damaged);
    EXPECT_EQ(namesOf(big), 1u);
}

using PatchDeathTest = PatchTest;

TEST_F(PatchDeathTest, AStopEndsTheAssemblyOfAFileWithinAChunk) {
    const IndexFile& big = fileOf(v2.index, "data/big.pak");
    ASSERT_GT(big.chunks.size(), 2u);
    ASSERT_EQ(v2.index.files.front().path, "data/big.pak");
    ChunkSources seeds;
    seeds.addVersion(tmp / "versions/1", std::make_shared<const BuildIndex>(v1.index));
    const std::string staged = tmp / "staged";
    EXPECT_EXIT(
        {
            const StopSignals stop;
            ::raise(SIGTERM);
            NoProgress quiet;
            auto stopped = assemble(sys, v2.index, staged, Into::staging, staged, seeds, nullptr, quiet);
            const auto info = fileInfo(staged + "/data/big.pak");
            const bool nothingWritten = info && info->size == 0;
            std::exit(!stopped && stopped.error().text() == "stopped by SIGTERM" && nothingWritten ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A stop is no failure of the store: the archive is not fetched instead, and
// what was staged stays for the next start.
TEST_F(PatchDeathTest, AStoppedUpdateTakesNoArchive) {
    EXPECT_EXIT(
        {
            const StopSignals stop;
            ::raise(SIGTERM);
            NoProgress quiet;
            auto stopped = make(sys, tmp.path, "2", v2.build, quiet);
            const bool stoppedThere = !stopped && stopped.error().text() == "stopped by SIGTERM";
            const bool archive = !sys.callsTo("GET " + v2.build.url).empty();
            std::exit(stoppedThere && !archive && readText(tmp / "current") == "1\n" &&
                              isFolder(tmp / "versions/2.partial") && !exists(tmp / "versions/2")
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A first install from the store: no installed version, so every chunk
// comes from the store, written straight into the build's files.
struct StoreInstallTest : ::testing::Test {
    TempDir tmp;
    RecordingSystem sys;
    Quiet progress;
    // The same 1 MiB twice in one file and once more in another: each of
    // its chunks is fetched once.
    const std::string twice = noise(1 << 20, 4);
    Files files{{"game", {kGame, 0755}},
                {"data/big.pak", {noise(2 << 20, 1) + twice + twice, 0644}},
                {"data/copy.pak", {twice, 0600}},
                {"data/empty", {"", 0644}}};
    Published v1;

    void SetUp() override { v1 = publish(sys, "1", files, {{"data/latest.pak", "big.pak"}}); }

    std::string staged(const std::string& path) { return tmp / ("versions/1.partial/" + path); }
    const ChunkRef& chunkOf(const std::string& path, size_t i) { return fileOf(v1.index, path).chunks.at(i); }
    std::string urlOf(const ChunkRef& c) { return chunkUrl(std::string(kStore), c); }
    std::string getOf(const ChunkRef& c) { return "GET " + urlOf(c); }

    // Installed as current, made from the store or else from the archive.
    void expectInstalled(bool fromStore = true) {
        EXPECT_EQ(readText(tmp / "current"), "1\n");
        for (const auto& [path, file] : files) {
            EXPECT_TRUE(readText(tmp / ("versions/1/" + path)) == file.first) << path;
            EXPECT_EQ(modeOf(tmp / ("versions/1/" + path)), file.second | 0644) << path;
        }
        char target[64] = {};
        ASSERT_GT(::readlink((tmp / "versions/1/data/latest.pak").c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "big.pak");
        if (fromStore) EXPECT_EQ(readText(tmp / "indexes/1"), recordOf(v1));
        else EXPECT_EQ(recordedFrom(tmp / "indexes/1"), v1.build.sha256);
        EXPECT_FALSE(exists(tmp / "versions/1.partial"));
    }
};

TEST_F(StoreInstallTest, FetchesEachChunkOnceStraightIntoTheBuild) {
    ASSERT_TRUE(make(sys, tmp.path, "1", v1.build, progress));
    expectInstalled();
    EXPECT_TRUE(sys.callsTo("GET " + v1.build.url).empty());
    std::set<std::string> distinct;
    for (const IndexFile& f : v1.index.files)
        for (const ChunkRef& c : f.chunks) distinct.insert(urlOf(c));
    const std::vector<std::string> gets = sys.callsTo("GET " + std::string(kStore));
    EXPECT_EQ(gets.size(), distinct.size());
    EXPECT_EQ(std::set<std::string>(gets.begin(), gets.end()).size(), distinct.size());
    const auto [fetched, toFetch] = progress.last(Work::download);
    EXPECT_EQ(fetched, toFetch);
    EXPECT_GT(toFetch, 3 << 20);
}

TEST_F(StoreInstallTest, AChunkThatLiesIsNeverWritten) {
    const ChunkRef& c = chunkOf("data/big.pak", 1);
    const std::string lie = noise(size_t(c.size), 99);
    sys.served[urlOf(c)] = rawDeflate(lie);
    const ChunkStore store{sys.http(), std::string(kStore), "installing"};
    auto failed = assemble(sys, v1.index, staged(""), Into::staging, staged(""), {}, &store, progress);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "chunk " + c.sha256.hex() + " is damaged");
    EXPECT_EQ(readText(staged("data/big.pak")).find(lie.substr(0, 4096)), std::string::npos);

    // The install then takes the archive, with nothing of the store's left.
    sys.calls.clear();
    ASSERT_TRUE(make(sys, tmp.path, "1", v1.build, progress));
    expectInstalled(false);
    EXPECT_EQ(sys.callsTo("GET " + v1.build.url).size(), 1u);
}

TEST_F(StoreInstallTest, AStoppedInstallGoesOnWithWhatItCanVouchFor) {
    // The last in the build's order, which the others are all taken before.
    const ChunkRef& gone = chunkOf("game", 0);
    sys.failures.emplace(getOf(gone), lostConnection(urlOf(gone)));
    ASSERT_FALSE(make(sys, tmp.path, "1", v1.build, progress));
    // What a power cut or a player may leave: a written chunk damaged, and
    // links where files go, one leading out of the build.
    std::string big = readText(staged("data/big.pak"));
    ASSERT_EQ(big.size(), files["data/big.pak"].first.size());
    big[10] ^= 1;
    writeText(staged("data/big.pak"), big);
    ASSERT_TRUE(removeAll(staged("data/copy.pak")));
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), staged("data/copy.pak").c_str()), 0);
    ASSERT_EQ(::symlink("big.pak", staged("data/latest.pak").c_str()), 0);

    sys.failures.clear();
    sys.calls.clear();
    sys.served.erase(v1.build.url);
    ASSERT_TRUE(make(sys, tmp.path, "1", v1.build, progress));
    expectInstalled();
    EXPECT_FALSE(exists(tmp / "outside"));
    // The missing chunk, the damaged one and copy.pak's, and nothing else.
    std::set<std::string> wanted{getOf(gone), getOf(chunkOf("data/big.pak", 0))};
    for (const ChunkRef& c : fileOf(v1.index, "data/copy.pak").chunks) wanted.insert(getOf(c));
    const std::vector<std::string> gets = sys.callsTo("GET " + std::string(kStore));
    EXPECT_EQ(std::set<std::string>(gets.begin(), gets.end()), wanted);
}

TEST_F(StoreInstallTest, LosingTheNetworkKeepsWhatTheStoreGave) {
    const ChunkRef& c = chunkOf("game", 0);
    sys.failures.emplace(getOf(c), lostConnection(urlOf(c)));
    auto failed = make(sys, tmp.path, "1", v1.build, progress);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "GET " + urlOf(c) + ": Couldn't connect");
    EXPECT_TRUE(sys.callsTo("GET " + v1.build.url).empty());
    EXPECT_TRUE(readText(staged("data/copy.pak")) == twice);
    EXPECT_FALSE(exists(tmp / "current"));
    EXPECT_FALSE(exists(tmp / "versions/1"));
}

TEST(UnpackChunk, RefusesWhatInflatesToOtherBytesOrSizes) {
    const std::string bytes = noise(1000, 5);
    const ChunkRef chunk{.sha256 = *sha256Hex(bytes), .size = 1000, .stored = 2000};
    auto ok = unpackChunk(rawDeflate(bytes), chunk);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, bytes);
    for (const std::string& stored : {rawDeflate(noise(1000, 6)), rawDeflate(bytes + "x"), rawDeflate(bytes.substr(1)), rawDeflate(bytes).substr(0, 500),
                                      std::string("not deflate"), rawDeflate(bytes) + "trailing"}) {
        auto refused = unpackChunk(stored, chunk);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "chunk " + chunk.sha256.hex() + " is damaged");
    }
}

}  // namespace
