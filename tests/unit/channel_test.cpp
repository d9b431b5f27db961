#include <gtest/gtest.h>
#include <sys/stat.h>

#include "launcher/install/channel_record.h"
#include "launcher/manifest/channel.h"
#include "launcher/platform/log.h"
#include "tests/unit/file_helpers.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

TEST(Channel, ManifestUrlBesideTheDefaultOne) {
    struct Case {
        std::string url, channel, expected;
    } cases[] = {
        {"https://h/q/manifest.json", "default", "https://h/q/manifest.json"},
        {"https://h/q/manifest.json", "beta", "https://h/q/manifest-beta.json"},
        {"https://h/q/manifest.json?t=1.json", "beta", "https://h/q/manifest-beta.json?t=1.json"},
        {"https://h/q/manifest.json#x", "beta", "https://h/q/manifest-beta.json#x"},
        {"https://h/q/latest", "beta", "https://h/q/latest-beta"},
        {"https://h/q/latest?f=a.json", "beta", "https://h/q/latest-beta?f=a.json"},
        {"manifest.json", "b_2", "manifest-b_2.json"},
    };
    for (const Case& c : cases) EXPECT_EQ(channelManifestUrl(c.url, c.channel), c.expected) << c.url;
}

TEST(Channel, NamesGoIntoUrlsAndFilesUnchanged) {
    for (std::string_view name : {"beta", "default", "B-2_x", "0123456789abcdef0123456789abcdef"})
        EXPECT_TRUE(isChannelName(name)) << name;
    for (std::string_view name : {"", "be ta", "../x", "a/b", "b%41", "b?x", "bêta", "beta\n",
                                  "0123456789abcdef0123456789abcdef0"})
        EXPECT_FALSE(isChannelName(name)) << name;
}

class ChannelRecord : public ::testing::Test {
protected:
    void SetUp() override { setLogFile(*openLog(dir / "launcher.log", false)); }
    void TearDown() override { closeLog(); }

    TempDir dir;
    OsSystem sys;
};

TEST_F(ChannelRecord, RemembersAChannelAndForgetsItForTheDefault) {
    EXPECT_EQ(rememberedChannel(dir.path), "default");
    ASSERT_TRUE(rememberChannel(sys, dir.path, "beta"));
    EXPECT_EQ(readText(dir / "channel"), "beta\n");
    EXPECT_EQ(rememberedChannel(dir.path), "beta");
    ASSERT_TRUE(rememberChannel(sys, dir.path, "default"));
    EXPECT_FALSE(exists(dir / "channel"));
    EXPECT_EQ(rememberedChannel(dir.path), "default");
    // No record to remove is no failure.
    EXPECT_TRUE(rememberChannel(sys, dir.path, "default"));
    EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"launcher.log"});
}

TEST_F(ChannelRecord, AHostileRecordIsTheDefaultChannel) {
    const std::string path = dir / "channel";
    struct Case {
        std::string name, content, logged;
    } cases[] = {
        {"a path", "../../evil\n", "\"../../evil\" is no channel"},
        {"a query", "beta?x=1", "\"beta?x=1\" is no channel"},
        {"two lines", "beta\nalpha\n", "\"beta\\nalpha\" is no channel"},
        {"empty", "", "\"\" is no channel"},
        {"too long to be read", std::string(300, 'b'), "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(path, c.content);
        EXPECT_EQ(rememberedChannel(dir.path), "default");
        const std::string log = readText(dir / "launcher.log");
        EXPECT_NE(log.find("ignoring " + path), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("following the default channel\n"), std::string::npos) << log;
    }
    // A FIFO is never waited on.
    ASSERT_TRUE(removeFile(path));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(rememberedChannel(dir.path), "default");
    // White space a player's editor adds is no fault.
    ASSERT_TRUE(removeFile(path));
    writeText(path, "  beta \r\n");
    EXPECT_EQ(rememberedChannel(dir.path), "beta");
}
