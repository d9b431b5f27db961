#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "launcher/archive/links.h"
#include "launcher/archive/untar.h"
#include "launcher/archive/unzip.h"
#include "tests/unit/archive_fixtures.h"

namespace quillhaven {
// googletest finds this by argument-dependent lookup, so it has to sit in the namespace of
// SkippedLink. A failed comparison then prints the readable description of each link.
void PrintTo(const SkippedLink& l, std::ostream* os) { *os << describe(l); }
}  // namespace quillhaven

using namespace quillhaven;

using namespace archivefx;

namespace {

// A symbolic target is read from the folder that holds the link, a hard one from the top of the
// archive. So "../lib/game" in bin/game climbs from bin to the top and gives "lib/game", while the
// hard target "lib/f" of lib/h stays "lib/f".
TEST(LinkLeadsTo, EveryRowOfTheTargetTable) {
    constexpr auto symbolic = LinkKind::symbolic, hard = LinkKind::hard;
    // In the last field nullopt stands for a target that is refused, and an empty string for the
    // destination folder itself: "lib/up" with ".." climbs from lib to the top, which is allowed,
    // while "x" with ".." would climb one folder further and is not.
    struct Case { LinkKind kind; std::string path, target; std::optional<std::string> to; } cases[] = {
        {symbolic, "lib/libfoo.so.1", "libfoo.so.1.2", "lib/libfoo.so.1.2"},
        {symbolic, "bin/game", "../lib/game", "lib/game"},
        {symbolic, "bin/lib", "../lib/", "lib"},
        {symbolic, "lib/x", "./a//b/.", "lib/a/b"},
        {symbolic, "lib/up", "..", ""},
        {symbolic, "here", ".", ""},
        {symbolic, "lib/x", "/etc/passwd", std::nullopt},
        {symbolic, "lib/x", "/", std::nullopt},
        {symbolic, "x", "..", std::nullopt},
        {symbolic, "lib/x", "../../x", std::nullopt},
        {symbolic, "lib/x", "../lib/../../x", std::nullopt},
        // After a name, ".." would climb from wherever that name leads, if it is a link.
        {symbolic, "lib/x", "a/../b", std::nullopt},
        {symbolic, "lib/x", "", std::nullopt},
        {hard, "lib/h", "lib/f", "lib/f"},
        // Read as the archive's entry names are, below the destination.
        {hard, "h", "/lib/f", "lib/f"},
        {hard, "h", "./a/../f", "f"},
        {hard, "deep/h", "../f", std::nullopt},
        {hard, "h", "a/../../f", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " -> " + c.target);
        EXPECT_EQ(linkLeadsTo(c.kind, c.path, c.target), c.to);
    }
}

TEST(SkippedLink, DescribedOnOneLine) {
    EXPECT_EQ(describe({"lib/x", "/etc/passwd", "it leads outside the build"}),
              "the link \"lib/x\" -> \"/etc/passwd\": it leads outside the build");
    // Control characters come out as escapes, so a name with a line break cannot split the message
    // over two lines.
    EXPECT_EQ(describe({"a\nb", "c\td", "why"}), "the link \"a\\nb\" -> \"c\\td\": why");
}

// Gives the target as stored, without following it. readlink() adds no terminating NUL, so the
// string is built from the returned length; a path that is missing or is no link gives a marker
// that matches no target used here.
std::string linkText(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "<not a link>" : std::string(buf, static_cast<size_t>(n));
}

enum class Kind { tar, zip };

// One archive's entries, written alike as tar or zip: a file, a folder, or
// a symbolic link whose content is its target.
struct Item {
    std::string name;
    char type = '0';  // '0' file, '5' folder, '2' symbolic link
    std::string content;
};

class ArchiveLinksTest : public ::testing::TestWithParam<Kind> {
protected:
    // Writes the items as an archive of the kind under test and unpacks it. The destination is
    // emptied first, so one test can call this several times without meeting files of an earlier
    // call. The result is handed back unchecked, since some tests expect a failure.
    Result<SkippedLinks> unpackItems(const std::vector<Item>& items) {
        (void)removeAll(dest);
        EXPECT_TRUE(makeDirs(dest));
        if (GetParam() == Kind::tar) {
            std::vector<TarEntry> entries;
            // A tar entry has a separate field for the link's target, so a link's text moves there
            // and its content stays empty.
            for (const Item& i : items)
                entries.push_back({i.name, i.type, i.type == '2' ? 0777u : 0644u, i.type == '0' ? i.content : "",
                                   i.type == '2' ? i.content : ""});
            writeText(tmp / "a.tgz", gzip(tarStream(entries)));
            return untar(tmp / "a.tgz", dest);
        }
        std::vector<ZipEntry> entries;
        for (const Item& i : items) {
            // Zip has no entry type of its own here: the Unix mode carries it, 012 in front for a
            // link, 004 for a folder and 010 for a file. The mode goes in the upper 16 bits of the
            // external attributes, hence the shift below, and a link's target is simply the
            // entry's content.
            const unsigned long mode = i.type == '2' ? 0120777 : i.type == '5' ? 040755 : 0100644;
            entries.push_back({i.name, i.content, fromUnix, mode << 16});
        }
        writeZip(tmp / "a.zip", entries);
        return unzip(tmp / "a.zip", dest);
    }

    TempDir tmp;
    // Declared after tmp because its initialiser uses tmp, and members are initialised in order of
    // declaration.
    std::string dest = tmp / "dest";
};

INSTANTIATE_TEST_SUITE_P(BothKinds, ArchiveLinksTest, ::testing::Values(Kind::tar, Kind::zip),
                         [](const auto& info) { return info.param == Kind::tar ? "tar" : "zip"; });

TEST_P(ArchiveLinksTest, LinksInsideAreMadeAsStored) {
    auto r = unpackItems({
        {"lib/libfoo.so.1", '2', "libfoo.so.1.2"},
        {"lib/libfoo.so.1.2", '0', "code"},
        {"bin/lib", '2', "../lib"},
        {"share/later", '2', "not/yet/there"},
        {"top", '2', "."},
    });
    ASSERT_TRUE(r) << r.error().text();
    // Nothing is skipped, although the first link comes before its file and share/later leads to a
    // path that no entry fills. A missing target is no reason to skip a link that the system can
    // make.
    EXPECT_EQ(*r, SkippedLinks{});
    EXPECT_EQ(linkText(dest + "/lib/libfoo.so.1"), "libfoo.so.1.2");
    // Reads through two links: bin/lib leads to lib, and libfoo.so.1 there leads on to
    // libfoo.so.1.2, which holds "code".
    EXPECT_EQ(readText(dest + "/bin/lib/libfoo.so.1"), "code");
    EXPECT_EQ(linkText(dest + "/share/later"), "not/yet/there");
    // The target "." is the destination itself, so top/lib is the same folder as lib.
    EXPECT_EQ(readText(dest + "/top/lib/libfoo.so.1.2"), "code");
}

TEST_P(ArchiveLinksTest, LinksLeadingOutsideAreSkippedAndReturned) {
    auto r = unpackItems({
        {"lib/passwd", '2', "/etc/passwd"},
        {"lib/up", '2', "../../x"},
        {"lib/self", '2', "self/../.."},
        {"lib/kept", '2', "../kept"},
        {"kept", '0', "k"},
    });
    ASSERT_TRUE(r) << r.error().text();
    const std::string outside = "it leads outside the build";
    // "self/../.." is refused for the ".." after a name, before asking where self leads. The
    // skipped links come back in archive order with their targets as stored.
    EXPECT_EQ(*r, (SkippedLinks{{"lib/passwd", "/etc/passwd", outside}, {"lib/up", "../../x", outside},
                                {"lib/self", "self/../..", outside}}));
    for (auto name : {"passwd", "up", "self"}) EXPECT_FALSE(exists(dest + "/lib/" + name)) << name;
    EXPECT_EQ(readText(dest + "/lib/kept"), "k");
}

TEST_P(ArchiveLinksTest, NoEntryIsWrittenThroughALink) {
    // Made as it came, the link would take the file below it into real/.
    auto r = unpackItems({{"real/", '5', ""}, {"d", '2', "real"}, {"d/x", '0', "x"}});
    ASSERT_FALSE(r);
    // Files are written before links are made: d/x has already created d as a real folder, so
    // making the link d finds its path taken. The file therefore cannot land in real/, which the
    // check of real/x below confirms.
    EXPECT_TRUE(r.error().is(std::errc::file_exists)) << r.error().text();
    EXPECT_EQ(r.error().text(), "symlink " + dest + "/d: File exists");
    EXPECT_FALSE(exists(dest + "/real/x"));

    // A second link of the same name does not replace the first; the unpacking fails and the first
    // link is left in place.
    auto twice = unpackItems({{"l", '2', "a"}, {"l", '2', "b"}});
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().is(std::errc::file_exists)) << twice.error().text();
    EXPECT_EQ(linkText(dest + "/l"), "a");
}

// The system's answers to a symbolic link: Windows' without developer mode,
// and one that is no refusal.
Result<> refuseLinks(const std::string&, const std::string& path) { return fail(Error::sys("symlink", path, EPERM)); }
// In the tests below EPERM from the function above makes ArchiveLinks copy targets instead, while
// this EACCES counts as an ordinary failure and ends the install.
Result<> denyLinks(const std::string&, const std::string& path) { return fail(Error::sys("symlink", path, EACCES)); }

// Calls ArchiveLinks without an archive. Neither answer function touches the disk, so whatever
// appears at a link's path was put there by the copying fallback.
class RefusedLinks : public ::testing::Test {
protected:
    // Writes the build's files as an archive would, then makes its symbolic
    // links {path, target} through answer.
    Result<SkippedLinks> make(const std::vector<std::pair<std::string, std::string>>& files,
                              const std::vector<std::pair<std::string, std::string>>& symlinks,
                              MakeSymlink answer = refuseLinks) {
        (void)removeAll(dest);
        // The answer takes the place of the system call for every symbolic link that this object
        // makes.
        ArchiveLinks links(dest, answer);
        for (const auto& [name, content] : files) {
            // Files under lib/ get the executable mode, so that a copy can be checked for its mode
            // as well as its content.
            writeText(dest + "/" + name, content, name.starts_with("lib/") ? 0755 : 0644);
            links.wroteFile(dest + "/" + name);
        }
        // Links are noted after all files are written and reported, and an error from add() leaves
        // the function at once. The links are made in the single make() call that follows.
        for (const auto& [name, target] : symlinks) TRY(links.add(LinkKind::symbolic, dest + "/" + name, name, target));
        return links.make();
    }

    TempDir tmp;
    std::string dest = tmp / "dest";
};

TEST_F(RefusedLinks, EachBecomesACopyOfWhatItLeadsToInsideTheBuild) {
    auto r = make({{"lib/libfoo.so.1.2", "code"}, {"data/maps/one.map", "one"}},
                  {
                      // Before the links inside the folder it copies.
                      {"bin/lib", "../lib"},
                      {"lib/libfoo.so.1", "libfoo.so.1.2"},
                      {"lib/libfoo.so", "libfoo.so.1"},
                      // Through a folder link and a chain.
                      {"game/engine.so", "../bin/lib/libfoo.so"},
                      {"maps", "data/maps"},
                      {"etc", "/etc"},
                      {"share/later", "not/yet/there"},
                      {"top", "."},
                      {"data/maps/all", ".."},
                      {"ping", "pong"},
                      {"pong", "ping"},
                  });
    ASSERT_TRUE(r) << r.error().text();
    // data/maps/all leads to data, which holds data/maps, the folder that all itself lies in, so
    // copying it would not end. In the same way top would have to contain itself, and ping and
    // pong have no file at the end of their chain.
    const std::string loop = "it leads round in a loop";
    // The copy of maps/ found the loop inside it first.
    EXPECT_EQ(*r, (SkippedLinks{{"etc", "/etc", "it leads outside the build"},
                                {"data/maps/all", "..", loop},
                                {"share/later", "not/yet/there", "its target is missing"},
                                {"top", ".", loop},
                                {"ping", "pong", loop},
                                {"pong", "ping", loop}}));
    // The longest chain is game/engine.so, then bin/lib/libfoo.so, lib/libfoo.so, libfoo.so.1 and
    // at last libfoo.so.1.2. Each name must end up with the content and the 0755 mode of that last
    // file.
    for (auto name : {"lib/libfoo.so.1", "lib/libfoo.so", "bin/lib/libfoo.so.1.2", "bin/lib/libfoo.so.1",
                      "bin/lib/libfoo.so", "game/engine.so"}) {
        EXPECT_EQ(readText(dest + "/" + name), "code") << name;
        EXPECT_EQ(modeOf(dest + "/" + name), 0755u) << name;
    }
    EXPECT_TRUE(isFolder(dest + "/bin/lib"));
    // The two links inside lib are copied along as files, although bin/lib was listed before
    // either of them.
    EXPECT_EQ(listDir(dest + "/bin/lib"), (std::vector<std::string>{"libfoo.so", "libfoo.so.1", "libfoo.so.1.2"}));
    // The looping link "all" is left out of the copy too, without spoiling the rest of the folder.
    EXPECT_EQ(listDir(dest + "/maps"), std::vector<std::string>{"one.map"});
    EXPECT_EQ(readText(dest + "/maps/one.map"), "one");
    // The skipped links etc, top, ping and pong leave nothing behind at the top level. The folder
    // share exists but is empty, as its one link was skipped.
    EXPECT_EQ(listDir(dest), (std::vector<std::string>{"bin", "data", "game", "lib", "maps", "share"}));
    EXPECT_EQ(listDir(dest + "/share"), std::vector<std::string>{});
}

TEST_F(RefusedLinks, FoldersLeadingIntoEachOtherStopAtTheLoop) {
    auto r = make({{"a/x", "x"}, {"b/y", "y"}}, {{"a/b", "../b"}, {"b/a", "../a"}});
    ASSERT_TRUE(r) << r.error().text();
    // Copying b into a/b meets the link b/a, which leads back to a, the folder being filled. That
    // inner link is the one skipped, so a/b still becomes a copy with y in it.
    EXPECT_EQ(*r, (SkippedLinks{{"b/a", "../a", "it leads round in a loop"}}));
    EXPECT_EQ(listDir(dest + "/a/b"), std::vector<std::string>{"y"});
    EXPECT_FALSE(exists(dest + "/b/a"));
}

TEST_F(RefusedLinks, APathAlreadyTakenOrAnotherFailureFailsTheInstall) {
    // The file real/x has made real a folder. The target "elsewhere" does not exist either, but
    // the taken path decides, so this is an error and not a skipped link.
    auto taken = make({{"real/x", "x"}}, {{"real", "elsewhere"}});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(), "copy " + dest + "/real: File exists");

    // The first link has become a copy of a by the time the second asks for the same path; that
    // copy keeps its content.
    auto twice = make({{"a", "a"}, {"b", "b"}}, {{"l", "a"}, {"l", "b"}});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), "copy " + dest + "/l: File exists");
    EXPECT_EQ(readText(dest + "/l"), "a");

    auto denied = make({{"a", "a"}}, {{"l", "a"}}, denyLinks);
    ASSERT_FALSE(denied);
    // The message names symlink and not copy, which shows that the fallback was not tried.
    EXPECT_EQ(denied.error().text(), "symlink " + dest + "/l: Permission denied");
    EXPECT_FALSE(exists(dest + "/l"));
}

class UnpackLinks : public ::testing::Test {
protected:
    TempDir tmp;
    std::string dest = tmp / "dest";
};

TEST_F(UnpackLinks, TarHardLinksNameFilesOfTheArchive) {
    // lib/h stands before the file it names, and "again" names lib/h, itself a hard link, so links
    // have to wait for the files and may build on one another.
    writeText(tmp / "a.tgz", gzip(tarStream({
                                 {"lib/h", '1', 0644, "", "lib/f"},
                                 {"lib/f", '0', 0644, "shared", ""},
                                 {"again", '1', 0644, "", "./lib/h"},
                                 {"missing", '1', 0644, "", "lib/none"},
                                 {"up", '1', 0644, "", "../f"},
                                 {"sym", '2', 0777, "", "lib/f"},
                                 {"tosym", '1', 0644, "", "sym"},
                                 {"folder", '1', 0644, "", "lib"},
                             })));
    ASSERT_TRUE(makeDirs(dest));
    auto r = untar(tmp / "a.tgz", dest);
    ASSERT_TRUE(r) << r.error().text();
    const std::string noFile = "it names no file of the build";
    // A hard link needs a regular file of the build: a symbolic link (sym) and a folder (lib)
    // count as little as a name that no entry has. "../f" is refused earlier, for climbing out.
    EXPECT_EQ(*r, (SkippedLinks{{"missing", "lib/none", noFile},
                                {"up", "../f", "it leads outside the build"},
                                {"tosym", "sym", noFile},
                                {"folder", "lib", noFile}}));
    // lstat() does not follow symbolic links, so equal inode numbers prove that all three names
    // are one file, not links to it or copies of it.
    struct stat f, h, again;
    ASSERT_EQ(::lstat((dest + "/lib/f").c_str(), &f), 0);
    ASSERT_EQ(::lstat((dest + "/lib/h").c_str(), &h), 0);
    ASSERT_EQ(::lstat((dest + "/again").c_str(), &again), 0);
    EXPECT_EQ(h.st_ino, f.st_ino);
    EXPECT_EQ(again.st_ino, f.st_ino);
    for (auto name : {"missing", "up", "tosym", "folder"}) EXPECT_FALSE(exists(dest + "/" + name)) << name;
}

TEST_F(UnpackLinks, ZipLinkTargetsAreBoundedAndChecked) {
    // PATH_MAX counts the terminating NUL, so one byte less is the longest target that the system
    // can take.
    const std::string longest(PATH_MAX - 1, 't');
    ASSERT_TRUE(makeDirs(dest));
    writeZip(tmp / "a.zip", {{"ok", longest, fromUnix, 0120777ul << 16}});
    auto ok = unzip(tmp / "a.zip", dest);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(linkText(dest + "/ok"), longest);

    const std::string target = "lib/f";
    const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(target.data()), target.size());
    // The first case adds one byte to the longest target. The NUL case gives its length of 5, so
    // the string keeps the byte and the target must be refused, not cut to "lib". The last case
    // stores a CRC with one bit flipped over an otherwise good target.
    struct Case { std::string what; ZipEntry entry; std::string error; } cases[] = {
        {"too long", {"l", longest + "t", fromUnix, 0120777ul << 16}, "symlink " + dest + "/l: File name too long"},
        {"with a NUL", {"l", std::string("lib\0f", 5), fromUnix, 0120777ul << 16}, "symlink " + dest + "/l: Invalid argument"},
        {"wrong CRC", {"l", target, fromUnix, 0120777ul << 16, 0, true, crc ^ 1, target.size()},
         "zip: checksum error"},
    };
    for (const auto& c : cases) {
        // The destination still holds "ok" from above, but each case uses the name l and must
        // leave nothing there, so the cases do not disturb one another.
        writeZip(tmp / "a.zip", {c.entry});
        auto r = unzip(tmp / "a.zip", dest);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.error) << c.what;
        EXPECT_FALSE(exists(dest + "/l")) << c.what;
    }
}

}  // namespace
