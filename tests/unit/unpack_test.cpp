/*
 * Tests the unpacking of tar.gz and zip archives: where an entry may land, what mode it gets,
 * which input is refused and with what error, and the file writer underneath. The Unpack fixture
 * builds an archive from a list of entries in a temporary folder, unpacks it into dest beside it,
 * and the tests read the result back from disk. Damaged archives are mostly sound ones with a few
 * bytes changed, at positions given by the gzip and zip formats. Calls within one test share dest,
 * so what an earlier call wrote is still there unless the test removes it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "launcher/archive/extract.h"
#include "launcher/archive/unpack.h"
#include "launcher/archive/untar.h"
#include "launcher/archive/unzip.h"
#include "launcher/platform/files.h"
#include "tests/unit/archive_fixtures.h"

using namespace quillhaven;

using namespace archivefx;

namespace {

// Files get the mode the tests ask for, not one cut by the caller's umask.
class Unpack : public ::testing::Test {
protected:
    // The mask belongs to the whole process, so TearDown has to put it back. Under a common mask
    // of 022 the files expected with 0666 would come out as 0644.
    void SetUp() override { oldMask_ = ::umask(0); }
    void TearDown() override { ::umask(oldMask_); }

    // Frames the entries as a tar stream. Tests that need a stream tarStream wouldn't make, such
    // as an empty one, call untarRaw directly.
    Result<SkippedLinks> untarEntries(const std::vector<TarEntry>& entries) { return untarRaw(tarStream(entries)); }
    // Each call overwrites a.tgz but leaves dest as it is, which lets a test unpack several
    // archives over one another.
    Result<SkippedLinks> untarRaw(const std::string& tar) {
        writeText(tmp / "a.tgz", gzip(tar));
        return untar(tmp / "a.tgz", dest);
    }
    Result<SkippedLinks> unzipEntries(const std::vector<ZipEntry>& entries) {
        writeZip(tmp / "a.zip", entries);
        return unzip(tmp / "a.zip", dest);
    }

    TempDir tmp;
    // Only named here, not created: making the folder is left to the code under test. It is built
    // from tmp and so has to be declared after it.
    std::string dest = tmp / "dest";
    mode_t oldMask_ = 0;
};

// The path is worked out from the text of the name: "a/../../x" climbs to /d/x and is refused,
// while "../dest" leaves and comes back to the destination itself. A leading slash doesn't make a
// name absolute, and a backslash is an ordinary character here.
TEST(Inside, KeepsEveryEntryBelowTheDestination) {
    struct Case { std::string name, path; bool ok; } cases[] = {
        {"a/b", "/d/dest/a/b", true},
        {"a/../b", "/d/dest/b", true},
        {"/etc/x", "/d/dest/etc/x", true},
        {"a\\..\\..\\x", "/d/dest/a\\..\\..\\x", true},
        {"", "/d/dest", true},
        {".", "/d/dest", true},
        {"./", "/d/dest", true},
        {"..", "", false},
        {"../x", "", false},
        {"a/../../x", "", false},
        {"../destx", "", false},  // a sibling that starts with the destination's name
        {"../dest", "/d/dest", true},
        {"../x/y", "", false},
    };
    for (const auto& c : cases) {
        // The doubled and the trailing slash in the destination must not disturb the comparison;
        // the expected paths show it tidied to /d/dest.
        auto r = inside("/d//dest/", c.name);
        if (c.ok) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_EQ(*r, c.path) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().text(), "bad entry in the download: " + c.name);
        }
    }
}

// Windows treats a backslash as a separator, a colon as a drive or stream mark, drops dots and
// spaces at the end of a name, and reserves device names in either case, even with an extension.
// So "Com1.txt" and "con.d" are refused, while "com10" and "console" only begin like a device and
// pass.
TEST(Inside, OnWindowsRefusesNamesTheSystemReadsOtherwise) {
    const std::string dest = "C:/Users/Pat/quillhaven/versions/1.0.partial";
    struct Case { std::string name; bool windows; } cases[] = {
        {"a/b", true},
        {"a/../b", true},
        {"console/cone/aux-x", true},
        {"con.d", false},
        {"com10", true},
        {"..\\..\\x", false},
        {"dir\\file", false},
        {"C:\\Windows\\x", false},
        {"C:/Windows/x", false},
        {"c:x", false},
        {"a/b:stream", false},
        {".. /x", false},
        {"a./b", false},
        {"...", false},
        {"b ", false},
        {"NUL", false},
        {"data/nul.txt", false},
        {"Com1.txt", false},
        {"lpt9", false},
        {"CONOUT$", false},
        {"../x", false},
    };
    for (const auto& c : cases) {
        // The third argument picks the rules of a system, so the Windows ones can be tested on any
        // platform.
        auto windows = inside(dest, c.name, "windows");
        EXPECT_EQ(windows.has_value(), c.windows) << c.name;
        if (!windows) {
            EXPECT_EQ(windows.error().text(), "bad entry in the download: " + c.name);
        }
        // Elsewhere these are plain names, kept below the destination.
        if (c.name != "../x") {
            // Of these names only "../x" leaves the destination under the plain rules too, which
            // is why it is left out of this check.
            EXPECT_TRUE(inside("/d/dest", c.name, "linux")) << c.name;
        }
    }
}

// The file is the same sound tar.gz throughout, so nothing but the end of the URL decides. A
// query, a fragment or capital letters hide the ending, and the content isn't used to guess. The
// destination folder is made even when the kind is unknown.
TEST_F(Unpack, KindComesFromTheWholeURLCaseSensitively) {
    writeText(tmp / "archive", gzip(tarStream({{"f", '0', 0644, "x", ""}})));
    for (std::string url : {"https://h/b.ZIP", "https://h/b.TGZ", "https://h/b.zip?x=1", "https://h/b.tar.gz#f",
                            "https://h/b.tar"}) {
        auto r = unpack(tmp / "archive", url, dest);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().text(), "unknown archive: " + url);
        EXPECT_TRUE(isFolder(dest));
        EXPECT_FALSE(exists(dest + "/f"));
    }
    for (std::string url : {"https://h/b.tar.gz", "https://h/b.tgz"}) {
        ASSERT_TRUE(unpack(tmp / "archive", url, tmp / "out")) << url;
        EXPECT_EQ(readText(tmp / "out/f"), "x");
    }
}

// The expected mode is the stored one with 0644 added and all above 0777 removed: 0700 becomes
// 0744, 0 becomes 0644, and 04755 loses its set-user-ID bit and becomes 0755.
TEST_F(Unpack, TarModesGetOwnerWriteAndEveryoneRead) {
    struct Case { unsigned stored; mode_t want; } cases[] = {
        {0755, 0755}, {0700, 0744}, {0600, 0644}, {0, 0644}, {04755, 0755}, {01777, 0777},
    };
    std::vector<TarEntry> entries;
    // to_string writes the mode in decimal, so the file for 0755 is called bin/493. The names only
    // need to differ.
    for (const auto& c : cases) entries.push_back({"bin/" + std::to_string(c.stored), '0', c.stored, "data", ""});
    entries.push_back({"locked/", '5', 0500, "", ""});
    ASSERT_TRUE(untarEntries(entries));
    for (const auto& c : cases)
        EXPECT_EQ(modeOf(dest + "/bin/" + std::to_string(c.stored)), c.want) << std::oct << c.stored;
    // bin has no entry of its own and is made for the files in it. locked has one with 0500, yet
    // both folders end up 0755: the stored mode of a folder isn't used.
    EXPECT_EQ(modeOf(dest + "/bin"), 0755u);
    EXPECT_EQ(modeOf(dest + "/locked"), 0755u);
}

TEST_F(Unpack, TarWritesNestedFilesAndLongNames) {
    // At 271 characters this is well past the 100 bytes a tar header has for a name, so it takes
    // the GNU long-name form.
    const std::string deep = std::string(150, 'd') + "/" + std::string(120, 'f');
    std::string tar = tarStream({{"a/b/c.txt", '0', 0644, "hello", ""}, {deep, '0', 0644, "gnu", ""}});
    // Cuts off the two zero blocks of 512 bytes that end a tar. If they stayed, reading would stop
    // there and never reach the pax entry; a new pair follows it.
    tar.resize(tar.size() - 1024);
    // The pax record gives the path for the entry after it, so the name "short" in that header
    // must not appear on disk.
    tar += paxPath("pax/" + std::string(200, 'p')) + tarHeader({"short", '0', 0644, "pax", ""}) + padded("pax");
    tar += std::string(1024, '\0');
    ASSERT_TRUE(untarRaw(tar));
    EXPECT_EQ(readText(dest + "/a/b/c.txt"), "hello");
    EXPECT_EQ(readText(dest + "/" + deep), "gnu");
    EXPECT_EQ(readText(dest + "/pax/" + std::string(200, 'p')), "pax");
    EXPECT_FALSE(exists(dest + "/short"));
}

// A fifo is passed over without an error. The name check comes regardless of the type: a link
// called ../x stops the unpacking.
TEST_F(Unpack, TarSkipsSpecialFilesButChecksEveryName) {
    ASSERT_TRUE(untarEntries({{"fifo", '6', 0644, "", ""}, {"file", '0', 0644, "x", ""}}));
    EXPECT_FALSE(exists(dest + "/fifo"));
    EXPECT_EQ(readText(dest + "/file"), "x");

    auto r = untarEntries({{"before", '0', 0644, "x", ""}, {"../x", '2', 0777, "", "target"},
                           {"after", '0', 0644, "x", ""}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bad entry in the download: ../x");
    // Entries are handled one by one, so what came before the bad name stays on disk and what
    // follows is never reached.
    EXPECT_TRUE(exists(dest + "/before"));
    EXPECT_FALSE(exists(dest + "/after"));
    EXPECT_FALSE(exists(tmp / "x"));
}

// Type '\0' is the old mark for a plain file and knows no folders, so the slash at the end of the
// name has to tell.
TEST_F(Unpack, OldStyleEntryEndingInSlashIsAFolder) {
    ASSERT_TRUE(untarEntries({{"old/", '\0', 0644, "", ""}, {"plain", '\0', 0600, "v7", ""}}));
    EXPECT_TRUE(isFolder(dest + "/old"));
    EXPECT_EQ(readText(dest + "/plain"), "v7");
    EXPECT_EQ(modeOf(dest + "/plain"), 0644u);
}

// A folder entry for the destination asks for nothing new and succeeds. A file of that name would
// have to replace the folder, which fails as "is a directory".
TEST_F(Unpack, EntriesNamingTheDestinationItself) {
    for (std::string name : {"", ".", "./"}) {
        EXPECT_TRUE(untarEntries({{name, '5', 0755, "", ""}})) << quote(name);
        // A Unix creator keeps the file mode in the upper 16 bits of the zip attributes, hence the
        // shift; 040000 is the folder bit.
        EXPECT_TRUE(unzipEntries({{name, "", fromUnix, 040755ul << 16}})) << quote(name);
    }
    // "./" ends in a slash, which makes it a folder whatever its type.
    for (std::string name : {"", "."}) {
        auto r = untarEntries({{name, '0', 0644, "x", ""}});
        ASSERT_FALSE(r) << quote(name);
        EXPECT_TRUE(r.error().is(std::errc::is_a_directory)) << r.error().text();
    }
}

// The second content is the shorter one, so leftovers of the first would show if the file weren't
// cut. Rewriting an existing file doesn't change its mode: it stays 0644, from 0600, and doesn't
// become 0755.
TEST_F(Unpack, SameNameTwiceRewritesAndKeepsTheFirstMode) {
    ASSERT_TRUE(untarEntries({{"f", '0', 0600, "first and longer", ""}, {"f", '0', 0755, "second", ""}}));
    EXPECT_EQ(readText(dest + "/f"), "second");
    EXPECT_EQ(modeOf(dest + "/f"), 0644u);
}

// f is already a plain file, so it can't serve as the folder for f/g; the system's own error has
// to come through.
TEST_F(Unpack, FileBelowAFileFails) {
    auto r = untarEntries({{"f", '0', 0644, "x", ""}, {"f/g", '0', 0644, "y", ""}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::not_a_directory)) << r.error().text();
}

// A tar may end with its two zero blocks or hold no bytes at all; both count as an empty archive,
// not a broken one.
TEST_F(Unpack, EmptyArchivesSucceed) {
    ASSERT_TRUE(untarRaw(std::string(1024, '\0')));
    ASSERT_TRUE(untarRaw(""));
    ASSERT_TRUE(unzipEntries({}));
    // With no entry to write, the archives give no reason to rely on dest being there, so it is
    // made before it is listed.
    ASSERT_TRUE(makeDirs(dest));
    EXPECT_TRUE(listingIsEmpty(dest));
}

// Only checks that each kind of damage is an error. The 600 bytes of 'q' fill more than one
// 512-byte block, so there is a whole header block to read, just not a valid one.
TEST_F(Unpack, BrokenTarInputIsAnError) {
    const std::string tar = tarStream({{"big", '0', 0644, std::string(200000, 'z'), ""}});
    const std::string gz = gzip(tar);
    struct Case { std::string what, bytes; } cases[] = {
        {"truncated gzip", gz.substr(0, gz.size() / 2)},
        {"not gzip", tar},
        {"gzip of no tar", gzip(std::string(600, 'q'))},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        writeText(tmp / "bad.tgz", c.bytes);
        EXPECT_FALSE(untar(tmp / "bad.tgz", dest)) << c.what;
    }
    auto missing = untar(tmp / "missing.tgz", dest);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

// A gzip member made by hand, with the optional header fields that flags
// name: extra field, file name, comment and header CRC.
std::string gzipMember(const std::string& data, unsigned char flags) {
    // The fixed ten bytes of a gzip header: the two signature bytes, method 8 for deflate, the
    // flags, four bytes of time, then extra flags and system.
    std::string out = {'\x1f', '\x8b', 8, static_cast<char>(flags), 0, 0, 0, 0, 0, 3};
    // The optional fields have to come in this order, as the format fixes it. The extra field
    // starts with its length in two bytes, 5 then 0, and that zero byte is why the string is given
    // an explicit size. The literal is split because \x00e would be read as one longer escape.
    if (flags & 0x04) out += std::string("\x05\x00" "extra", 7);
    if (flags & 0x08) out += std::string("build.tar") + '\0';
    if (flags & 0x10) out += std::string("a comment") + '\0';
    // These two bytes aren't a computed header CRC. The case that uses them expects success, so
    // the reader has to step over the field without comparing it.
    if (flags & 0x02) out += "hc";
    out += rawDeflate(data);
    // The trailer is the CRC-32 of the uncompressed data and then its length, each in four bytes
    // with the lowest first: 0x0102 is written as 02 01 00 00.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    for (uLong v : {crc, uLong(data.size())})
        for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
}

// An empty error in the table means that the archive must unpack in full. The others have to fail
// with exactly that text, which tells input that ends too early from input that is wrong.
TEST_F(Unpack, GzipMembersAndTheirDamage) {
    // The noise hardly compresses, so the stream stays long and a cut at half its size falls well
    // inside the data.
    const std::string content = noise(300000, 3) + std::string(300000, 't');
    const std::string tar = tarStream({{"f", '0', 0644, content, ""}});
    const std::string gz = gzip(tar);
    // The split at 100,000 bytes lies within the content of f, so the file comes out whole only if
    // reading goes on into the second member.
    const std::string first = gzip(tar.substr(0, 100000)), second = gzip(tar.substr(100000));
    std::string badCrc = gz, badBlock = gz;
    // A gzip file ends with four bytes of CRC and four of length, so the eighth byte from the end
    // is the first of the CRC.
    badCrc[gz.size() - 8] ^= 1;
    // Byte 10 is the first after the fixed header. The block type sits in bits 1 and 2, and
    // setting both makes 3.
    badBlock[10] |= 0x06;  // the first block's type: 3 is reserved
    struct Case { std::string what, bytes, error; } cases[] = {
        {"every header field", gzipMember(tar, 0x04 | 0x08 | 0x10 | 0x02), ""},
        {"two members", first + second, ""},
        {"bytes after the last member", gz + "not a member", ""},
        {"a wrong CRC, which the SHA-256 has made moot", badCrc, ""},
        {"damaged deflate data", badBlock, "gzip decompression failed"},
        {"cut in the data", gz.substr(0, gz.size() / 2), "truncated gzip input"},
        {"cut in the trailer", gz.substr(0, gz.size() - 4), "truncated gzip input"},
        {"second member cut", first + second.substr(0, second.size() - 20), "truncated gzip input"},
        {"header only", gz.substr(0, 10), "truncated gzip input"},
        {"not gzip", tar, "gzip: invalid header"},
        {"empty file", "", "gzip: invalid header"},
        {"gzip of no tar", gzip(std::string(600, 'q')), "Unrecognized archive format"},
    };
    // dest is removed before each case, so an f left by an earlier success can't pass for the
    // result of this one.
    for (const auto& c : cases) {
        (void)removeAll(dest);
        writeText(tmp / "a.tgz", c.bytes);
        auto r = untar(tmp / "a.tgz", dest);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().text();
            // Compared inside EXPECT_TRUE so that a mismatch doesn't print 600,000 characters.
            EXPECT_TRUE(readText(dest + "/f") == content) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().text(), c.error) << c.what;
        }
    }
}

// Repeating "./" a hundred thousand times has to succeed, and a name of 65,536 characters has to
// reach the file system and come back as its "name too long" error.
TEST_F(Unpack, ManyEntriesAndHugeNamesStayBounded) {
    std::vector<TarEntry> entries(100000, TarEntry{"./", '5', 0755, "", ""});
    EXPECT_TRUE(untarEntries(entries));
    auto r = untarEntries({{std::string(65536, 'n'), '0', 0644, "x", ""}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::filename_too_long)) << r.error().text();
}

// Only the Unix and macOS creators have their stored mode used, with 0644 added: 0750 becomes
// 0754. For DOS, NTFS and VFAT just the read-only bit 0x01 counts, giving 0644 instead of 0666.
// The acorn entry carries Unix-looking attributes, but they are ignored and it gets 0644.
TEST_F(Unpack, ZipModesFollowTheCreatorSystem) {
    struct Case { std::string name; unsigned creator; unsigned long attrs; mode_t want; } cases[] = {
        {"unix-exec", fromUnix, 0100755ul << 16, 0755},
        {"unix-private", fromUnix, 0100600ul << 16, 0644},
        {"mac-exec", fromMacos, 0100750ul << 16, 0754},
        {"dos", fromMsdos, 0x20, 0666},
        {"dos-readonly", fromMsdos, 0x21, 0644},
        {"ntfs", fromNtfs, 0x20, 0666},
        {"vfat-readonly", fromVfat, 0x01, 0644},
        {"acorn", fromAcorn, 0100755ul << 16, 0644},
    };
    std::vector<ZipEntry> entries;
    for (const auto& c : cases) entries.push_back({c.name, "data", c.creator, c.attrs});
    ASSERT_TRUE(unzipEntries(entries));
    for (const auto& c : cases) {
        EXPECT_EQ(modeOf(dest + "/" + c.name), c.want) << c.name;
        EXPECT_EQ(readText(dest + "/" + c.name), "data") << c.name;
    }
}

// 262,144 is exactly one window, 262,143 one byte less, and 700,001 more than two. The entries of
// 0 and 1 bytes cover the smallest reads.
TEST_F(Unpack, ZipLargerThanItsReadAheadReadsEveryEntryWhole) {
    // The reader keeps two 256 KiB windows over the archive; these sizes put
    // entries across window edges, one larger than a window, and make the
    // directory lie far behind the data.
    struct Case { std::string name; size_t size; int method; } cases[] = {
        {"tiny", 1, Z_DEFLATED},      {"stored/edge", 262144, 0},    {"stored/over", 700001, 0},
        {"deflated", 300000, Z_DEFLATED}, {"empty", 0, 0},           {"text", 500000, Z_DEFLATED},
        {"stored/odd", 12345, 0},     {"last", 262143, Z_DEFLATED},
    };
    std::vector<ZipEntry> entries;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // The index serves as the seed, so entries differ in content and one read from another's
        // place would be noticed.
        std::string content = c.name == "text" ? std::string(c.size, 'x') : noise(c.size, static_cast<uint32_t>(i));
        entries.push_back({c.name, content, fromUnix, 0100644ul << 16, c.method});
    }
    writeZip(tmp / "a.zip", entries);
    // Given back as it is read, the archive still holds every later entry whole.
    for (Afterwards afterwards : {Afterwards::kept, Afterwards::removed}) {
        ASSERT_TRUE(unzip(tmp / "a.zip", dest, afterwards));
        for (const auto& e : entries) EXPECT_TRUE(readText(dest + "/" + e.name) == e.content) << e.name;
    }
}

// Blocks the file system has for the file: fewer once parts are given back.
blkcnt_t blocksOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_blocks : -1;
}

TEST_F(Unpack, OnlyAnArchiveRemovedAfterwardsIsGivenBackAsItIsUnpacked) {
    // Some file systems keep every block: there the archive stays whole.
    {
        // Tries the same kind of hole on a file of its own first. If the file system refuses, the
        // test is skipped, since the block counts below could not fall.
        Fd probe = *openFile(tmp / "probe", O_RDWR | O_CREAT);
        writeText(tmp / "probe", std::string(65536, 'p'));
        if (::fallocate(probe.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 65536) != 0)
            GTEST_SKIP() << "no hole punching here";
    }
    // Sizes past the steps in which the archives are given back.
    const std::vector<ZipEntry> entries = {
        {"big/stored", noise(3 << 20, 1), fromUnix, 0100644ul << 16, 0},
        {"big/deflated", noise(2 << 20, 2)},
        {"small", "s"},
    };
    writeText(tmp / "a.tgz", gzip(tarStream({{"big/stored", '0', 0644, noise(12 << 20, 3), ""},
                                             {"small", '0', 0644, "s", ""}})));
    writeZip(tmp / "a.zip", entries);
    for (const std::string archive : {"a.tgz", "a.zip"}) {
        const std::string path = tmp / archive;
        const std::string before = readText(path);
        // The order matters: the kept run has to leave the archive intact, both for its own
        // comparison and because the removed run then consumes it.
        for (Afterwards afterwards : {Afterwards::kept, Afterwards::removed}) {
            const std::string out = tmp / (archive + (afterwards == Afterwards::kept ? ".kept" : ".removed"));
            const blkcnt_t blocks = blocksOf(path);
            ASSERT_TRUE(unpack(path, "https://h/" + archive, out, afterwards)) << archive;
            EXPECT_EQ(readText(out + "/small"), "s") << archive;
            if (afterwards == Afterwards::kept) {
                EXPECT_TRUE(readText(path) == before) << archive << " was changed";
            } else {
                // More than half of the blocks must be gone, while the length stays the same.
                EXPECT_LT(blocksOf(path), blocks / 2) << archive;
                EXPECT_EQ(std::filesystem::file_size(path), before.size()) << archive;
            }
        }
    }
    // Giving the archive back must not run ahead of the reading: the unpacked files are compared
    // in full, against the noise made again from the same seed for the tar.
    EXPECT_TRUE(readText(tmp / "a.zip.removed/big/stored") == entries[0].content);
    EXPECT_TRUE(readText(tmp / "a.zip.removed/big/deflated") == entries[1].content);
    EXPECT_TRUE(readText(tmp / "a.tgz.removed/big/stored") == noise(12 << 20, 3));
}

TEST_F(Unpack, ZipEntriesSharingBytesAreRefused) {
    // Two entries alike but for their names; the second one's directory
    // record is then pointed at the first one's header and data.
    writeZip(tmp / "a.zip", {{"a", "same content"}, {"b", "same content"}});
    std::string zip = readText(tmp / "a.zip");
    // Finds the second central directory record by searching again 4 bytes past the signature of
    // the first.
    const size_t second = zip.find("PK\x01\x02", zip.find("PK\x01\x02") + 4);
    ASSERT_NE(second, std::string::npos);
    // Bytes 42 to 45 of a directory record give the position of the entry's local header. Zero is
    // the start of the file, where the header of "a" lies.
    zip.replace(second + 42, 4, std::string(4, '\0'));
    writeText(tmp / "a.zip", zip);
    for (Afterwards afterwards : {Afterwards::kept, Afterwards::removed}) {
        auto r = unzip(tmp / "a.zip", dest, afterwards);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "zip: entries overlap");
        // The overlap is only found when the second entry's turn comes, so "a" is already written
        // and "b" must not be.
        EXPECT_EQ(readText(dest + "/a"), "same content");
        EXPECT_FALSE(exists(dest + "/b"));
    }
}

// Three signs make a folder: the Unix mode, the DOS attribute 0x10, or a slash at the end of the
// name. The stored mode is ignored here too, so even 040700 ends up as 0755.
TEST_F(Unpack, ZipFolders) {
    ASSERT_TRUE(unzipEntries({
        {"unixdir", "", fromUnix, 040700ul << 16},
        {"dosdir", "", fromMsdos, 0x10},
        {"slash/", "", fromAcorn, 0},
        {"deep/er/file", "content", fromUnix, 0100644ul << 16, 0},
        // A link's mode, but a folder's name.
        {"linkdir/", "", fromUnix, 0120777ul << 16},
    }));
    for (auto name : {"unixdir", "dosdir", "slash", "deep/er", "linkdir"}) {
        EXPECT_TRUE(isFolder(dest + "/" + name)) << name;
        EXPECT_EQ(modeOf(dest + "/" + name), 0755u) << name;
    }
    EXPECT_EQ(readText(dest + "/deep/er/file"), "content");
}

// "a/../../x" would land beside dest, in tmp. As with tar, the entries before it remain and those
// after it aren't written.
TEST_F(Unpack, ZipEntriesOutsideAreRefusedInOrder) {
    auto r = unzipEntries({{"first", "1"}, {"a/../../x", "2"}, {"last", "3"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bad entry in the download: a/../../x");
    EXPECT_TRUE(exists(dest + "/first"));
    EXPECT_FALSE(exists(dest + "/last"));
    EXPECT_FALSE(exists(tmp / "x"));
}

TEST_F(Unpack, ZipNameWithANulIsRefused) {
    // minizip writes names as C strings: the NUL goes in afterwards, into the
    // local header and the central directory alike.
    writeZip(tmp / "a.zip", {{"game#x", "data"}});
    std::string zip = readText(tmp / "a.zip");
    // Each replacement destroys the match it was found by, so searching on from the same place
    // ends by itself. The length stays the same and no offset in the archive has to change.
    for (size_t at = zip.find("game#x"); at != std::string::npos; at = zip.find("game#x", at)) zip[at + 4] = '\0';
    writeText(tmp / "a.zip", zip);
    auto r = unzip(tmp / "a.zip", dest);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::invalid_argument)) << r.error().text();
    // Cut at the NUL, the name would have written dest/game.
    EXPECT_FALSE(exists(dest + "/game"));
}

// The entries are stored uncompressed with a chosen CRC and size. The data has 29 bytes: recorded
// as 129 it runs out too early, recorded as 24 only the first 24 are read and their CRC doesn't
// match.
TEST_F(Unpack, DamagedZipDataIsAnError) {
    const std::string data = "the real content of the entry";
    const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
    struct Case { std::string what; ZipEntry entry; std::string error; } cases[] = {
        {"wrong CRC", {"f", data, fromUnix, 0100644ul << 16, 0, true, crc ^ 1, data.size()}, "zip: checksum error"},
        {"recorded size too large", {"f", data, fromUnix, 0100644ul << 16, 0, true, crc, data.size() + 100},
         "zip: entry f is shorter than recorded"},
        {"recorded size too small", {"f", data, fromUnix, 0100644ul << 16, 0, true, crc, data.size() - 5},
         "zip: checksum error"},
    };
    for (const auto& c : cases) {
        auto r = unzipEntries({c.entry});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.error) << c.what;
    }

    // minizip writes no method it can't compress with, so bzip2 (12) is patched in.
    writeZip(tmp / "a.zip", {{"f", data, fromUnix, 0100644ul << 16, 0}});
    std::string zip = readText(tmp / "a.zip");
    // The method stands 8 bytes into the local header and 10 bytes into the directory record. Both
    // are changed so that the two still agree.
    zip[zip.find("PK\x03\x04") + 8] = 12;
    zip[zip.find("PK\x01\x02") + 10] = 12;
    writeText(tmp / "a.zip", zip);
    auto method = unzip(tmp / "a.zip", dest);
    ASSERT_FALSE(method);
    EXPECT_EQ(method.error().text(), "zip: unsupported compression method 12");

    // Starts with a proper signature but has no central directory, so the first bytes alone must
    // not be enough.
    writeText(tmp / "bad.zip", "PK\x03\x04 not really a zip");
    EXPECT_FALSE(unzip(tmp / "bad.zip", dest));
    auto missing = unzip(tmp / "missing.zip", dest);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST_F(Unpack, DeflatedZipDataIsCheckedAsStoredDataIs) {
    const std::string data = noise(100000, 5) + std::string(400000, 'd');
    const std::string packed = rawDeflate(data);
    const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
    // The content is already deflated and is stored as it is, with the CRC and size given here, so
    // each can be made wrong independently of the data.
    const auto deflated = [](std::string content, unsigned long crc, unsigned long long size) {
        return ZipEntry{"f", content, fromUnix, 0100644ul << 16, Z_DEFLATED, true, crc, size};
    };
    std::string broken = packed;
    broken[0] |= 0x06;  // block type 3 is reserved
    struct Case { std::string what; ZipEntry entry; std::string error; } cases[] = {
        {"sound", deflated(packed, crc, data.size()), ""},
        {"wrong CRC", deflated(packed, crc ^ 1, data.size()), "zip: checksum error"},
        {"damaged data", deflated(broken, crc, data.size()), "zip: corrupt compressed data"},
        {"data cut short", deflated(packed.substr(0, packed.size() / 2), crc, data.size()),
         "zip: not a valid zip file"},
        {"recorded size too large", deflated(packed, crc, data.size() + 1),
         "zip: entry f is shorter than recorded"},
        // A bomb: far more data than recorded. Reading stops at the recorded
        // length, whose CRC then can't match.
        {"recorded size too small", deflated(packed, crc, 1000), "zip: checksum error"},
    };
    for (const auto& c : cases) {
        (void)removeAll(dest);
        auto r = unzipEntries({c.entry});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().text();
            EXPECT_TRUE(readText(dest + "/f") == data) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().text(), c.error) << c.what;
            // Also after a failure, the file on disk must not have grown past the recorded size,
            // which is 1,000 bytes in the last case.
            EXPECT_LE(readText(dest + "/f").size(), c.entry.recordedSize) << c.what;
        }
    }
}

// A zip64 archive keeps sizes and offsets in an extra field of 8-byte values. The fixture file
// comes from a real zip program; the others are built by zip64Zip so that single values can be
// made wrong.
TEST_F(Unpack, ZipSizesAndOffsetsInTheZip64Field) {
    // Made by zip -fz: the size only in the zip64 field, the entry deflated.
    ASSERT_TRUE(unzip(std::string(UNIT_FIXTURES) + "/zip64.zip", dest));
    EXPECT_EQ(readText(dest + "/hello.txt"), "made with zip -fz, zip -fz, zip -fz, zip -fz\n");
    EXPECT_EQ(modeOf(dest + "/hello.txt"), 0644u);

    // Sizes and header offsets all from the zip64 field, as past 4 GiB.
    const std::vector<std::pair<std::string, std::string>> files = {{"first", "one"}, {"pak/second", "two"}};
    writeText(tmp / "a.zip", zip64Zip(files));
    auto r = unzip(tmp / "a.zip", dest);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(readText(dest + "/first"), "one");
    EXPECT_EQ(readText(dest + "/pak/second"), "two");

    // The second entry's header offset, the last value of its zip64 field, moved.
    const auto movedTo = [&](uint64_t at) {
        // rfind gets the name in the central directory, which follows the local headers. After it
        // come 4 bytes of field id and length and two sizes of 8 bytes each, then the offset.
        std::string zip = zip64Zip(files);
        zip.replace(zip.rfind("pak/second") + std::string("pak/second").size() + 4 + 16, 8, le(at, 8));
        return zip;
    };
    std::string noSignature = zip64Zip(files);
    // The search starts at 1 to pass the first local header at 0, so it is the second one that
    // loses the last byte of its signature.
    noSignature[noSignature.find("PK\x03\x04", 1) + 3] = 0;
    const std::string invalid = "zip: not a valid zip file";
    // An offset has to lead to the entry's own header: pointing at the first entry's is refused as
    // well. The largest 64-bit value would wrap around if anything were added to it. The numbers
    // 8, 12 and 0 cut the field to one value, one and a half, and none.
    struct Case { std::string what; std::string zip; std::string error; } cases[] = {
        {"offset at another entry's header", movedTo(0), invalid},
        {"offset at no header", movedTo(1), invalid},
        {"header without its signature", noSignature, invalid},
        {"offset past the end", movedTo(uint64_t(1) << 40), invalid},
        {"offset past any file's end", movedTo(~uint64_t(0)), invalid},
        {"no compressed size", zip64Zip({{"f", "x"}}, 8), "zip: entry f has no 64-bit size"},
        {"a field cut short", zip64Zip({{"f", "x"}}, 12), "zip: entry f has no 64-bit size"},
        {"an empty zip64 field", zip64Zip({{"f", "x"}}, 0), "zip: entry f has no 64-bit size"},
    };
    for (const auto& c : cases) {
        writeText(tmp / "a.zip", c.zip);
        auto bad = unzip(tmp / "a.zip", dest);
        ASSERT_FALSE(bad) << c.what;
        EXPECT_EQ(bad.error().text(), c.error) << c.what;
    }
}

// Reading and writing run side by side, so a failure on one side has to stop the other, and the
// caller gets the error of the side that failed.
TEST_F(Unpack, WriteFileStopsOnTheFirstFailureOfEitherSide) {
    // Endless content into a device that is always full: the write fails on
    // the writing thread and the source is asked for little more.
    int calls = 0;
    const ByteSource endless = [&](char* buf, size_t size) -> Result<size_t> {
        ++calls;
        std::memset(buf, 'e', size);
        return size;
    };
    auto full = writeFile("/dev/full", endless, Permissions(0644));
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is(std::errc::no_space_on_device)) << full.error().text();
    // The source would never end by itself, so returning at all shows that the failed write
    // stopped it. The limit leaves room for the buffers filled before the failure was noticed.
    EXPECT_LT(calls, 20);

    // A source that breaks after several buffers, while earlier ones are
    // still being written.
    int left = 6;
    // Counts down from 6: six buffers are filled and the seventh call fails.
    const ByteSource breaking = [&](char* buf, size_t size) -> Result<size_t> {
        if (left-- == 0) return fail("source broke");
        std::memset(buf, 'b', size);
        return size;
    };
    auto broke = writeFile(tmp / "w", breaking, Permissions(0644));
    ASSERT_FALSE(broke);
    EXPECT_EQ(broke.error().text(), "source broke");
    // What was read before the source broke is still written out: six whole buffers of 262,144
    // bytes.
    EXPECT_EQ(readText(tmp / "w"), std::string(6 * 262144, 'b'));
}

TEST_F(Unpack, WriteFileStreamsAndReportsSourceErrors) {
    int calls = 0;
    const ByteSource chunks = [&](char* buf, size_t size) -> Result<size_t> {
        // Returning 0 means the end; a short read doesn't, as the three calls giving 10 bytes each
        // show. calls has already gone up when the letter is chosen, so the first is 'b' and not
        // 'a'.
        if (calls++ == 3) return 0;
        EXPECT_GE(size, 262144u);
        std::memset(buf, 'a' + calls, 10);
        return 10;
    };
    // The mode comes with its file-type bits, and only 0640 of it reaches the file. Nothing is
    // added here either: the 0644 seen in the archive tests isn't writeFile's doing.
    ASSERT_TRUE(writeFile(tmp / "w", chunks, Permissions(0100640)));
    EXPECT_EQ(readText(tmp / "w"), std::string(10, 'b') + std::string(10, 'c') + std::string(10, 'd'));
    EXPECT_EQ(modeOf(tmp / "w"), 0640u);

    // Fails on the very first call, before there is any data to write, and the source's own error
    // text has to come back.
    const ByteSource broken = [](char*, size_t) -> Result<size_t> { return fail("source broke"); };
    auto r = writeFile(tmp / "w", broken, Permissions(0644));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "source broke");
}

}  // namespace
