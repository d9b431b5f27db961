// The publisher's release: its arguments, URLs, names and manifest, the
// archive it writes as the build is indexed, and the store check.
#include <gtest/gtest.h>
#include <sys/time.h>

#include "launcher/chunks/chunk_fetch.h"
#include "launcher/archive/unpack.h"
#include "publish/archive_writer.h"
#include "publish/index_checks.h"
#include "publish/indexer.h"
#include "publish/release.h"
#include "tests/unit/archive_fixtures.h"
#include "tests/unit/file_helpers.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

namespace {

TEST(Release, Arguments) {
    // Both spellings of an option are here, "--os=windows" and the value as an argument of its
    // own. No channel is given, which must lead to the same manifest name as "default" below.
    const Args good = {"build", "--version", "1.0", "--os=windows", "--base-url", "https://cdn.example/q",
                       "--key", "k.pem", "--out", "up", "--run", "bin/game"};
    auto r = parseRelease(good);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->build, "build");
    EXPECT_EQ(r->version, "1.0");
    EXPECT_EQ(r->os, "windows");
    EXPECT_EQ(r->baseUrl, "https://cdn.example/q");
    EXPECT_EQ(r->keyFile, "k.pem");
    EXPECT_EQ(r->out, "up");
    EXPECT_EQ(r->run, "bin/game");
    EXPECT_EQ(channelManifestName(*r), "manifest.json");
    const std::vector<std::pair<std::string, std::string>> channels = {{"default", "manifest.json"},
                                                                       {"beta", "manifest-beta.json"}};
    for (const auto& [channel, name] : channels) {
        Args onChannel = good;
        onChannel.insert(onChannel.end(), {"--channel", channel});
        auto c = parseRelease(onChannel);
        ASSERT_TRUE(c) << c.error().text();
        EXPECT_EQ(channelManifestName(*c), name);
    }

    // Each case with the options it doesn't name after its own.
    const Args rest = {"--base-url", "https://x/", "--key", "k", "--out", "up"};
    // An empty value and a missing one are different mistakes: "--version=" gives an empty
    // version, while "--version" as the last argument has nothing after it.
    const struct {
        Args args;
        std::string error;
    } mistakes[] = {
        {{"b", "--version", "1", "--os", "linux", "--key", "k"},
         "release needs a build folder, --version, --os, --base-url, --key and --out"},
        {{"b", "c", "--version", "1", "--os", "linux"}, "release: one build folder only"},
        {{"b", "--version", "1", "--os", "Linux"}, "--os must be \"linux\" or \"windows\""},
        {{"b", "--version", "1", "--version", "2", "--os", "linux"}, "--version given twice"},
        {{"b", "--version=", "--os", "linux"}, "--version must not be empty"},
        {{"b", "--version", "1", "--os", "linux", "--url", "x"}, "release: unknown option \"--url\""},
        {{"b", "--os", "linux", "--version"}, "--version needs a value"},
        {{"b", "--version", "1", "--os", "linux", "--channel", "../x"},
         "--channel \"../x\": a channel is 1 to 32 letters, digits, \"-\" or \"_\""},
    };
    for (const auto& m : mistakes) {
        Args args = m.args;
        // The first case is about missing options, so it runs as written; rest would supply the
        // --base-url and --out it lacks. In the others rest goes in right after the build folder
        // and not at the end, where a trailing "--version" would take "--base-url" as its value.
        if (&m != &mistakes[0]) args.insert(args.begin() + 1, rest.begin(), rest.end());
        auto parsed = parseRelease(args);
        ASSERT_FALSE(parsed) << m.error;
        EXPECT_EQ(parsed.error().text(), m.error);
    }
}

// An empty url marks an address that must be refused. An accepted one keeps its spelling, capitals
// in the scheme included, and gets a slash only if it doesn't end in one, so that names can be
// appended to it.
TEST(Release, BaseUrlEndsInOneSlash) {
    const struct {
        std::string given, url;
    } cases[] = {
        {"https://cdn.example/q", "https://cdn.example/q/"},
        {"HTTP://127.0.0.1:8000/", "HTTP://127.0.0.1:8000/"},
        {"https://cdn.example", "https://cdn.example/"},
        {"ftp://cdn.example/q/", ""},
        {"cdn.example/q/", ""},
        {"https://", ""},
        {"https:///q/", ""},
        {"https://cdn.example/q/?v=1", ""},
        {"https://cdn.example/q#top", ""},
        {"https://cdn.example/my builds/", ""},
    };
    for (const auto& c : cases) {
        auto url = releaseBaseUrl(c.given);
        EXPECT_EQ(url.value_or(""), c.url) << c.given;
        if (!url) {
            // A refusal quotes the address as it was given, whatever the reason that follows.
            EXPECT_TRUE(url.error().text().starts_with("--base-url \"" + c.given + "\" ")) << url.error().text();
        }
    }
}

TEST(Release, NamesFromTheVersionAndTheSystem) {
    auto names = releaseNames("1.0.4-rc_1", "linux");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->archive, "quillhaven-1.0.4-rc_1-linux.tar.gz");
    EXPECT_EQ(names->index, "quillhaven-1.0.4-rc_1-linux.index");
    EXPECT_EQ(releaseNames("2", "windows").value().archive, "quillhaven-2-windows.zip");
    // The version becomes part of a file name, so separators, "..", spaces, "+", non-ASCII bytes
    // and an empty version are refused, and so is one ending in ".partial".
    for (const std::string version : {"1.0 beta", "1+2", "a/b", "..", "caf\xc3\xa9", "1.partial", ""})
        EXPECT_FALSE(releaseNames(version, "linux")) << version;
}

TEST(Release, TheManifestKeepsTheOtherSystemOfTheSameVersionOnly) {
    const Build windows{.url = "https://x/w.zip", .sha256 = std::string(64, 'a')};
    const Build oldLinux{.url = "https://x/old.tar.gz", .sha256 = std::string(64, 'b')};
    const Build newLinux{.url = "https://x/new.tar.gz", .sha256 = std::string(64, 'c')};
    const LauncherInfo launcher{"3", {{"linux", Build{.url = "https://x/l", .sha256 = std::string(64, 'd')}}}};
    const Manifest previous{.version = "1", .files = {{"windows", windows}, {"linux", oldLinux}}, .launcher = launcher};

    // Collects the systems whose builds the new manifest leaves out, so that a release can tell of
    // them.
    std::vector<std::string> dropped;
    Manifest same = mergeManifest(previous, "1", "linux", newLinux, dropped);
    EXPECT_EQ(same.version, "1");
    EXPECT_EQ(same.files.at("linux").url, newLinux.url);
    EXPECT_EQ(same.files.at("windows").url, windows.url);
    ASSERT_TRUE(same.launcher);
    EXPECT_EQ(same.launcher->version, "3");
    EXPECT_TRUE(dropped.empty());

    // The Windows build is of version 1, so a manifest for version 2 can't list it: it is left out
    // and named in dropped. The launcher has a version of its own and stays.
    Manifest next = mergeManifest(previous, "2", "linux", newLinux, dropped);
    EXPECT_EQ(next.files.size(), 1u);
    EXPECT_EQ(next.files.at("linux").url, newLinux.url);
    EXPECT_TRUE(next.launcher);
    EXPECT_EQ(dropped, std::vector<std::string>{"windows"});

    // dropped still holds "windows" from the merge above; without this the last check couldn't
    // tell what this merge added.
    dropped.clear();
    Manifest first = mergeManifest(std::nullopt, "1", "windows", windows, dropped);
    EXPECT_EQ(first.files.size(), 1u);
    EXPECT_FALSE(first.launcher);
    EXPECT_TRUE(dropped.empty());
}

// A small build: an executable, a file of several chunks in a folder, a
// link beside it.
struct BuildFixture {
    // dir comes first because members are initialized in the order they are declared, and the
    // paths below are made from it. The store lies beside the build, not in it, so indexing the
    // build doesn't meet its own chunks.
    TempDir dir;
    std::string build = dir / "build", store = dir / "store";
    // Big enough for the tar's gzip to be several members.
    std::string big = archivefx::noise(9 << 20, 11);
    BuildFixture() {
        writeText(build + "/Quillhaven.x86_64", "#!/bin/sh\n", 0755);
        // Mode 0640 is neither of the two modes the unpacked files end up with, which shows that
        // modes are evened out and not copied.
        writeText(build + "/data/big.pak", big, 0640);
        EXPECT_TRUE(symlinkFile("big.pak", build + "/data/latest.pak"));
    }

    // The archive of the build, written while indexing it; "" on failure.
    std::string archive(ArchiveKind kind, const std::string& name, Result<BuildIndex>* indexed = nullptr) {
        // Each call needs a name of its own to leave an earlier archive in place, but all calls
        // share the one store, so a second call indexes into a store that the first has filled.
        const std::string path = dir / name;
        auto fd = createFile(path, kFilePermissions);
        EXPECT_TRUE(fd);
        auto writer = ArchiveWriter::start(*fd, kind, path);
        EXPECT_TRUE(writer);
        StoreAdditions additions;
        Result<BuildIndex> index = indexBuild(build, listBuild(build).value(), store, additions, writer->get());
        // The archive is finished only after the whole build was indexed. When indexing fails the
        // file stays incomplete, and the caller gets "" instead of its bytes.
        if (index) {
            auto finished = (*writer)->finish();
            EXPECT_TRUE(finished) << finished.error().text();
        }
        if (indexed) *indexed = index;
        return index ? readText(path) : "";
    }
};

TEST(Release, TheArchiveUnpacksAsTheBuildWithModesAndLinks) {
    for (auto [kind, name] : {std::pair{ArchiveKind::tarGz, "b.tar.gz"}, std::pair{ArchiveKind::zip, "b.zip"}}) {
        SCOPED_TRACE(name);
        BuildFixture f;
        // Starts as a failure, so the check below passes only if archive() has put a real index
        // here.
        Result<BuildIndex> index = fail("not indexed");
        const std::string bytes = f.archive(kind, name, &index);
        ASSERT_TRUE(index) << index.error().text();
        // Two files, the executable and big.pak: the link isn't counted among the files.
        EXPECT_EQ(index->files.size(), 2u);
        const std::string dest = f.dir / "unpacked";
        auto unpacked = unpack(f.dir / name, std::string("https://x/") + name, dest);
        ASSERT_TRUE(unpacked) << unpacked.error().text();
        EXPECT_TRUE(unpacked->empty());
        EXPECT_EQ(readText(dest + "/data/big.pak"), f.big);
        EXPECT_EQ(modeOf(dest + "/Quillhaven.x86_64"), 0755u);
        // Written as 0640 and unpacked as 0644, while the executable keeps 0755.
        EXPECT_EQ(modeOf(dest + "/data/big.pak"), 0644u);
        EXPECT_EQ(readLink(dest + "/data/latest.pak").value_or(""), "big.pak");
        // The same build makes the same bytes, whenever it is released and
        // whatever its files' times: no time in a gzip header either.
        const timeval lastYear[2] = {{time(nullptr) - 365 * 86400, 0}, {time(nullptr) - 365 * 86400, 0}};
        // Moves the file's time back 365 days between the two archives, so a file time stored in
        // either format would make their bytes differ.
        ASSERT_EQ(::utimes((f.build + "/data/big.pak").c_str(), lastYear), 0);
        EXPECT_EQ(f.archive(kind, std::string("again-") + name), bytes);
        if (kind == ArchiveKind::tarGz) {
            // Bytes 4 to 7 of a gzip header hold the modification time, and zero there means that
            // none is given.
            EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));
        }
    }
}

TEST(Release, TheArchiveRefusesALinkLeadingOutsideTheBuild) {
    // The link lies in data/, so the first ".." only reaches the build folder and the second one
    // leaves it. An absolute target is refused whatever it names.
    for (const std::string target : {"/etc/passwd", "../../outside", "../.."}) {
        BuildFixture f;
        ASSERT_TRUE(symlinkFile(target, f.build + "/data/escape"));
        // Starts as a success, the reverse of the test above, so the failure checked below can
        // only come from indexing.
        Result<BuildIndex> index = BuildIndex{};
        EXPECT_EQ(f.archive(ArchiveKind::tarGz, "b.tar.gz", &index), "");
        ASSERT_FALSE(index) << target;
        EXPECT_EQ(index.error().text(), "the link \"data/escape\" -> " + quote(target) + " leads outside the build");
    }
}

// The findings checkStore prints, one line each.
std::string storeFindings(const BuildIndex& index, const std::string& folder) {
    // folder is the one that holds "store", not the store itself. The findings are printed to
    // stderr, so the output is captured there to compare the text a user would see.
    Findings out;
    checkStore(out, "b.index", index, "https://cdn.example/q/store/", FolderChunks(folder));
    ::testing::internal::CaptureStderr();
    out.print();
    return ::testing::internal::GetCapturedStderr();
}

TEST(Release, TheStoreCheckNamesEachMissingOrDamagedChunkAndItsFile) {
    BuildFixture f;
    StoreAdditions additions;
    auto index = indexBuild(f.build, listBuild(f.build).value(), f.store, additions);
    ASSERT_TRUE(index);
    // The untouched store has to give no findings first; otherwise those below could come from
    // something other than the damage done here.
    EXPECT_EQ(storeFindings(*index, f.dir.path), "");

    const std::vector<ChunkRef>& chunks = index->files.at(1).chunks;  // data/big.pak
    // Three chunks are needed because each gets a different fault: one removed, one with wrong
    // content, one too long.
    ASSERT_GE(chunks.size(), 3u);
    // With an empty base, chunkUrl gives the chunk's path relative to the store.
    const auto path = [&](const ChunkRef& c) { return f.store + "/" + chunkUrl("", c); };
    ASSERT_TRUE(removeFile(path(chunks[0])));
    // Another chunk's bytes under this one's name, and one a byte longer
    // than its index gives.
    writeText(path(chunks[1]), readText(path(chunks[2])));
    // This has to come after chunk 2's bytes were copied to chunk 1. The other way round, chunk 1
    // would get the extra byte too, and its fault would no longer be wrong content alone.
    writeText(path(chunks[2]), readText(path(chunks[2])) + "x");
    EXPECT_EQ(storeFindings(*index, f.dir.path),
              path(chunks[0]) + ": missing from the store (a chunk of \"data/big.pak\" in b.index)\n" +
                  path(chunks[1]) +
                  ": damaged: it doesn't inflate to the bytes of its SHA-256 (a chunk of \"data/big.pak\" in "
                  "b.index)\n" +
                  path(chunks[2]) + ": damaged: larger than the " + std::to_string(chunks[2].stored) +
                  " bytes its index gives (a chunk of \"data/big.pak\" in b.index)\n");
}

TEST(Release, TheStoreCheckCountsWhatItDoesNotList) {
    BuildIndex index;
    IndexFile file{.path = "f", .size = 0};
    for (int i = 0; i < 13; ++i) {
        // Gives 13 different names of 64 digits: 62 zeros, then "00" to "09" for the first ten and
        // "10" to "12" for the rest.
        std::string sha = std::string(62, '0') + (i < 10 ? "0" : "1") + std::to_string(i % 10);
        file.chunks.push_back({sha, 1, 1});
    }
    index.files.push_back(file);
    TempDir empty;
    const std::string text = storeFindings(index, empty.path);
    // Ten of the 13 missing chunks get a line each and the other 3 share the last line, which
    // makes 11 lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
    EXPECT_TRUE(text.ends_with("b.index: and 3 more chunks missing or damaged\n")) << text;
}

}  // namespace
