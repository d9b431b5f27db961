#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>

#include "launcher/chunks/chunk_fetch.h"
#include "launcher/chunks/kept.h"
#include "launcher/chunks/store_install.h"
#include "launcher/install/repair.h"
#include "launcher/install/update.h"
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
        ASSERT_TRUE(installBuild(sys, tmp.path, "1", progress, v1.build));
        sys.calls.clear();
    }

    std::vector<std::string> chunkGets() const {
        std::vector<std::string> gets;
        for (const std::string& c : sys.callsTo("GET " + std::string(kStore))) gets.push_back(c);
        return gets;
    }

    void expectInstalled(const std::string& version, const Files& files) {
        EXPECT_EQ(readText(tmp / "current"), version + "\n");
        for (const auto& [path, file] : files) {
            EXPECT_TRUE(readText(tmp / ("versions/" + version + "/" + path)) == file.first) << path;
            EXPECT_EQ(modeOf(tmp / ("versions/" + version + "/" + path)), file.second | 0644) << path;
        }
    }
};

TEST_F(PatchTest, AFirstInstallComesFromTheStoreAndKeepsTheIndex) {
    expectInstalled("1", v1files);
    EXPECT_EQ(readText(tmp / "indexes/1"), v1.text);
    EXPECT_FALSE(exists(tmp / "chunks/1"));
}

TEST_F(PatchTest, AnUpdateFetchesOnlyTheChunksItLacks) {
    ASSERT_TRUE(installBuild(sys, tmp.path, "2", progress, v2.build));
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
    EXPECT_EQ(readText(tmp / "indexes/2"), v2.text);
    EXPECT_TRUE(exists(tmp / "indexes/1"));  // its version is kept too
    EXPECT_FALSE(exists(tmp / "chunks/2"));
    EXPECT_FALSE(exists(tmp / "versions/2.partial"));
}

TEST_F(PatchTest, AnInstalledFileAModChangedIsFetchedInstead) {
    std::string modded = v1files["data/big.pak"].first;
    modded[100] ^= 1;
    writeText(tmp / "versions/1/data/big.pak", modded);
    ASSERT_TRUE(installBuild(sys, tmp.path, "2", progress, v2.build));
    expectInstalled("2", v2files);
    EXPECT_TRUE(sys.callsTo("GET http://store.test/2.tar.gz").empty());
    const std::string firstChunk = fileOf(v2.index, "data/big.pak").chunks[0].sha256.hex();
    EXPECT_EQ(sys.callsTo("GET " + std::string(kStore) + firstChunk.substr(0, 2) + "/" + firstChunk).size(), 1u);
}

TEST_F(PatchTest, AChunkUnlikeItsHashIsRefusedAndTheArchiveInstalls) {
    const ChunkRef& c = fileOf(v2.index, "data/new.pak").chunks[0];  // which version 1 lacks
    std::string other = noise(size_t(c.size), 99);
    sys.served[chunkUrl(std::string(kStore), c)] = rawDeflate(other);
    ASSERT_TRUE(installBuild(sys, tmp.path, "2", progress, v2.build));
    expectInstalled("2", v2files);
    EXPECT_EQ(sys.callsTo("GET http://store.test/2.tar.gz").size(), 1u);

    // Without the archive the update fails, and version 1 stays current.
    sys.served.erase(v2.build.url);
    (void)sys.removeAll(tmp / "versions/2");
    ASSERT_TRUE(sys.writeFileAtomic(tmp / "current", "1\n"));
    auto failed = patchInstall(sys, tmp.path, "2", progress, v2.build);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "chunk " + c.sha256.hex() + " is damaged");
    EXPECT_EQ(readText(tmp / "current"), "1\n");
    EXPECT_FALSE(exists(tmp / "versions/2.partial"));
}

TEST_F(PatchTest, AStoppedUpdateKeepsItsChunksAndFetchesOnlyTheRest) {
    const ChunkRef& gone = fileOf(v2.index, "data/new.pak").chunks[0];
    const std::string url = chunkUrl(std::string(kStore), gone);
    const std::string stored = sys.served[url];
    sys.served.erase(url);
    auto failed = patchInstall(sys, tmp.path, "2", progress, v2.build);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "chunk " + url + ": 404 Not Found");
    EXPECT_EQ(readText(tmp / "current"), "1\n");
    const std::vector<std::string> kept = listDir(tmp / "chunks/2");
    EXPECT_FALSE(kept.empty());

    sys.served[url] = stored;
    sys.calls.clear();
    removeStaleChunks(tmp.path, "2");
    ASSERT_TRUE(installBuild(sys, tmp.path, "2", progress, v2.build));
    expectInstalled("2", v2files);
    const std::vector<std::string> gets = chunkGets();
    EXPECT_NE(std::find(gets.begin(), gets.end(), "GET " + url), gets.end());
    for (const std::string& hash : kept)
        EXPECT_EQ(std::find(gets.begin(), gets.end(), "GET " + std::string(kStore) + hash.substr(0, 2) + "/" + hash),
                  gets.end()) << hash;
}

TEST_F(PatchTest, StaleChunksOfAnotherVersionGo) {
    writeText(tmp / "chunks/3/abc", "x");
    writeText(tmp / "chunks/2/def", "x");
    writeText(tmp / "chunks/2/chunk-123", "half");
    removeStaleChunks(tmp.path, "2");
    EXPECT_FALSE(exists(tmp / "chunks/3"));
    EXPECT_TRUE(exists(tmp / "chunks/2/def"));
    EXPECT_FALSE(exists(tmp / "chunks/2/chunk-123"));
}

TEST_F(PatchTest, AnIndexUnlikeItsHashIsRefused) {
    Build build = v2.build;
    build.index->sha256 = std::string(64, '0');
    auto failed = patchInstall(sys, tmp.path, "2", progress, build);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "index: the download is damaged (checksum " + v2.build.index->sha256.substr(0, 12) +
                                         ", expected 000000000000)");
    EXPECT_TRUE(chunkGets().empty());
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
    auto failed = patchInstall(sys, tmp.path, "evil", progress, hostile.build);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "bad entry in the download: ../../escaped");
    EXPECT_FALSE(exists(tmp / "escaped"));
    EXPECT_FALSE(exists(tmp / "versions/escaped"));
    EXPECT_FALSE(exists(tmp / "versions/evil.partial"));

    // A link leading out is skipped, as an archive's is.
    Published linked = publish(sys, "linked", {{"game", {kGame, 0755}}}, {{"up", "../../.."}});
    ASSERT_TRUE(patchInstall(sys, tmp.path, "linked", progress, linked.build));
    EXPECT_FALSE(exists(tmp / "versions/linked/up"));
}

TEST_F(PatchTest, RepairPutsBackOnlyWhatDiffers) {
    ASSERT_TRUE(installBuild(sys, tmp.path, "2", progress, v2.build));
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

    auto repaired = repair(sys, tmp.path, "2", progress, v2.build);
    ASSERT_TRUE(repaired) << repaired.error().text();
    expectInstalled("2", v2files);
    char target[64] = {};
    ASSERT_GT(::readlink((v + "data/latest.pak").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "new.pak");
    EXPECT_EQ(readText(v + "mods/mine.pak"), "the player's own");
    // The damaged chunk and the deleted file's; the executable's mode needed none.
    EXPECT_EQ(chunkGets().size(), 2u);
    // Checking every file and writing the damaged ones show as they go.
    expectMoving(progress.shown[Work::check], sizeOf(v2files));
    // All three files were damaged (the game by its mode), and the two whose
    // chunks had to be fetched written a second time.
    expectMoving(progress.shown[Work::write], 2 * sizeOf(v2files) - int64_t(kGame.size()));
    EXPECT_FALSE(exists(tmp / "versions/2.partial"));
    EXPECT_FALSE(exists(tmp / "chunks/2"));

    sys.calls.clear();
    ASSERT_TRUE(repair(sys, tmp.path, "2", progress, v2.build));
    EXPECT_TRUE(chunkGets().empty());
    EXPECT_TRUE(sys.callsTo("rename").empty());
}

TEST_F(PatchTest, RepairNeverWritesThroughALinkedFolder) {
    ASSERT_TRUE(installBuild(sys, tmp.path, "2", progress, v2.build));
    // The player's own, where the build has a file and beside it.
    writeText(tmp / "outside/big.pak/save.dat", "the player's own");
    writeText(tmp / "outside/notes.txt", "the player's own");
    ASSERT_TRUE(removeAll(tmp / "versions/2/data"));
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "versions/2/data").c_str()), 0);
    auto failed = repair(sys, tmp.path, "2", progress, v2.build);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("can't repair " + tmp / "versions/2/data/")) << failed.error().text();
    EXPECT_TRUE(failed.error().text().ends_with(": its folder is a link")) << failed.error().text();
    EXPECT_EQ(listDir(tmp / "outside"), (std::vector<std::string>{"big.pak", "notes.txt"}));
    EXPECT_EQ(readText(tmp / "outside/big.pak/save.dat"), "the player's own");
    EXPECT_FALSE(exists(tmp / "versions/2.partial"));
}

TEST_F(PatchTest, RepairWithoutAnIndexPutsTheArchiveBackOverTheVersion) {
    Build noIndex = v2.build;
    noIndex.index.reset();
    ASSERT_TRUE(installBuild(sys, tmp.path, "2", progress, noIndex));
    ASSERT_EQ(::unlink((tmp / "versions/2/data/big.pak").c_str()), 0);
    writeText(tmp / "versions/2/mods/mine.pak", "the player's own");
    auto repaired = repair(sys, tmp.path, "2", progress, noIndex);
    ASSERT_TRUE(repaired) << repaired.error().text();
    expectInstalled("2", v2files);
    EXPECT_EQ(readText(tmp / "versions/2/mods/mine.pak"), "the player's own");
    EXPECT_FALSE(exists(tmp / "versions/2.partial"));
}

// A power cut may keep a rename and lose the bytes renamed: what a repair
// puts back, from the index or the archive, is on disk before any of it
// takes a file's name.
TEST_F(PatchTest, RepairFlushesWhatItPutsBackBeforeRenamingIt) {
    ASSERT_TRUE(installBuild(sys, tmp.path, "2", progress, v2.build));
    Build noIndex = v2.build;
    noIndex.index.reset();
    const std::string staging = tmp / "versions/2.partial";
    for (const Build* build : {&v2.build, &noIndex}) {
        ASSERT_EQ(::unlink((tmp / "versions/2/data/big.pak").c_str()), 0);
        sys.calls.clear();
        ASSERT_TRUE(repair(sys, tmp.path, "2", progress, *build));
        const auto& calls = sys.calls;
        const auto flushed = std::find(calls.begin(), calls.end(), "sync " + staging) - calls.begin();
        const auto renamed = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) {
            return c.starts_with("rename " + staging + "/");
        }) - calls.begin();
        ASSERT_LT(renamed, std::ssize(calls)) << build->index.has_value();
        EXPECT_LT(flushed, renamed) << build->index.has_value();
        expectInstalled("2", v2files);
    }
}

using PatchDeathTest = PatchTest;

TEST_F(PatchDeathTest, AStopEndsTheAssemblyOfAFileWithinAChunk) {
    const IndexFile& big = fileOf(v2.index, "data/big.pak");
    ASSERT_GT(big.chunks.size(), 2u);
    ChunkSources sources(tmp / "chunks/2");
    sources.addVersion(tmp / "versions/1", std::make_shared<const BuildIndex>(v1.index));
    EXPECT_EXIT(
        {
            const StopSignals stop;
            ::raise(SIGTERM);
            ChunkSet missing;
            NoProgress quiet;
            Tally written(quiet, Work::write);
            auto stopped = assembleFile(tmp / "big.pak", big, sources, missing, written);
            const bool nothingWritten = fileInfo(tmp / "big.pak") && fileInfo(tmp / "big.pak")->size == 0;
            std::exit(!stopped && stopped.error().text() == "stopped by SIGTERM" && nothingWritten ? 0 : 1);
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

    std::string staged(const std::string& path) { return tmp / ("chunks/1/build/" + path); }
    const ChunkRef& chunkOf(const std::string& path, size_t i) { return fileOf(v1.index, path).chunks.at(i); }
    std::string urlOf(const ChunkRef& c) { return chunkUrl(std::string(kStore), c); }
    std::string getOf(const ChunkRef& c) { return "GET " + urlOf(c); }

    void expectInstalled() {
        EXPECT_EQ(readText(tmp / "current"), "1\n");
        for (const auto& [path, file] : files) {
            EXPECT_TRUE(readText(tmp / ("versions/1/" + path)) == file.first) << path;
            EXPECT_EQ(modeOf(tmp / ("versions/1/" + path)), file.second | 0644) << path;
        }
        char target[64] = {};
        ASSERT_GT(::readlink((tmp / "versions/1/data/latest.pak").c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "big.pak");
        EXPECT_EQ(readText(tmp / "indexes/1"), v1.text);
        EXPECT_FALSE(exists(tmp / "chunks/1"));
        EXPECT_FALSE(exists(tmp / "versions/1.partial"));
    }
};

TEST_F(StoreInstallTest, FetchesEachChunkOnceStraightIntoTheBuild) {
    ASSERT_TRUE(installBuild(sys, tmp.path, "1", progress, v1.build));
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
    auto failed = buildFromStore(sys, tmp.path, "1", progress, v1.build);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "chunk " + c.sha256.hex() + " is damaged");
    EXPECT_EQ(readText(staged("data/big.pak")).find(lie.substr(0, 4096)), std::string::npos);

    // The install then takes the archive, with nothing of the store's left.
    ASSERT_TRUE(installBuild(sys, tmp.path, "1", progress, v1.build));
    expectInstalled();
    EXPECT_EQ(sys.callsTo("GET " + v1.build.url).size(), 1u);
}

TEST_F(StoreInstallTest, AStoppedInstallGoesOnWithWhatItCanVouchFor) {
    // The last in the build's order, which the others are all taken before.
    const ChunkRef& gone = chunkOf("game", 0);
    const std::string stored = sys.served[urlOf(gone)];
    sys.served.erase(urlOf(gone));
    ASSERT_FALSE(buildFromStore(sys, tmp.path, "1", progress, v1.build));
    // What a power cut or a player may leave: a written chunk damaged, and
    // links where files go, one leading out of the build.
    std::string big = readText(staged("data/big.pak"));
    ASSERT_EQ(big.size(), files["data/big.pak"].first.size());
    big[10] ^= 1;
    writeText(staged("data/big.pak"), big);
    ASSERT_TRUE(removeAll(staged("data/copy.pak")));
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), staged("data/copy.pak").c_str()), 0);
    ASSERT_EQ(::symlink("big.pak", staged("data/latest.pak").c_str()), 0);

    sys.served[urlOf(gone)] = stored;
    sys.calls.clear();
    sys.served.erase(v1.build.url);
    ASSERT_TRUE(installBuild(sys, tmp.path, "1", progress, v1.build));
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
    sys.failures.emplace("GET " + urlOf(c), Error("GET " + urlOf(c) + ": Couldn't connect", HttpFailure::noConnection));
    auto failed = installBuild(sys, tmp.path, "1", progress, v1.build);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "GET " + urlOf(c) + ": Couldn't connect");
    EXPECT_TRUE(sys.callsTo("GET " + v1.build.url).empty());
    EXPECT_TRUE(readText(staged("data/copy.pak")) == twice);
    EXPECT_FALSE(exists(tmp / "current"));
}

TEST_F(StoreInstallTest, AVersionNamingAnotherFolderTouchesNothing) {
    writeText(tmp / "current", "0\n");
    writeText(tmp / "chunks/kept", "x");
    for (Build build : {v1.build, Build{.url = v1.build.url, .sha256 = v1.build.sha256, .run = "game"}}) {
        for (const std::string version : {"..", ".", "../x", ""}) {
            auto failed = installBuild(sys, tmp.path, version, progress, build);
            ASSERT_FALSE(failed) << version;
            EXPECT_EQ(failed.error().text(), "bad version in the manifest: " + quote(version));
            EXPECT_EQ(readText(tmp / "current"), "0\n");
            EXPECT_TRUE(exists(tmp / "chunks/kept"));
        }
    }
    EXPECT_TRUE(sys.callsTo("GET").empty());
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
