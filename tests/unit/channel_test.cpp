/*
 * Follows an update channel from its name to its record on disk: the URL of its manifest, the
 * names accepted, the manifest followed and the choice remembered between starts. The manifest
 * tests need no network, because serverOf() builds an HttpClient that answers from a map and notes
 * each URL asked for, so the order of requests is checked along with the outcome. The record tests
 * use real files in a temporary folder, where a missing record means the default channel. Both
 * read the log back, since falling back to the default is reported there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "launcher/base/text.h"
#include "launcher/install/channel_record.h"
#include "launcher/manifest/channel.h"
#include "launcher/platform/log.h"
#include "tests/unit/file_helpers.h"
#include "tests/unit/signer.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

// The channel goes before a .json that ends the path, or at the path's end if there's none. A
// .json inside the query doesn't count: "latest?f=a.json" becomes "latest-beta?f=a.json".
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
    // The last name has 32 characters, the longest accepted; the one with 33 below is refused.
    for (std::string_view name : {"beta", "default", "B-2_x", "0123456789abcdef0123456789abcdef"})
        EXPECT_TRUE(isChannelName(name)) << name;
    for (std::string_view name : {"", "be ta", "../x", "a/b", "b%41", "b?x", "bêta", "beta\n",
                                  "0123456789abcdef0123456789abcdef0"})
        EXPECT_FALSE(isChannelName(name)) << name;
}

namespace {

struct Answer {
    long status;
    std::string statusText, body;
};

// A server that answers each URL as told, and has no connection for others.
HttpClient serverOf(const std::map<std::string, Answer>& answers, std::vector<std::string>& asked) {
    // The client holds references to answers and asked, so both must outlive it.
    return HttpClient([&answers, &asked](const std::string& url, const std::vector<std::string>&,
                                         const HttpClient::OnResponse& onResponse,
                                         const HttpClient::OnData& onData) -> Result<> {
        // Noted before the lookup, so a URL that gets no connection still counts as asked for.
        asked.push_back(url);
        auto it = answers.find(url);
        // No connection is an error of the request itself, unlike a 404, which is an answer with a
        // status.
        if (it == answers.end()) return fail(Error("GET " + url + ": Couldn't connect", HttpFailure::noConnection));
        // If onResponse refuses the status, TRY passes its error on and the body is never
        // delivered.
        TRY(onResponse({.status = it->second.status, .statusText = it->second.statusText}));
        return onData(it->second.body);
    });
}

Answer ok(std::string body) { return {200, "200 OK", std::move(body)}; }

// The signature file for text, made with the test key the unit tests are built to trust.
Answer signatureOf(std::string_view text) {
    // Static, so the key is loaded once for all the cases.
    static const Signer testKey(TEST_PRIVATE_KEY);
    return ok(base64Encode(testKey.sign(text)) + "\n");
}

}  // namespace

// A channel's manifest missing altogether has the default one stand in;
// anything else wrong with it stays the channel's failure.
TEST(Channel, TheDefaultManifestStandsInOnlyForAMissingOne) {
    TempDir logs;
    setLogFile(*openLog(logs / "launcher.log", false));
    const std::string base = "http://h/manifest.json", beta = "http://h/manifest-beta.json";
    const std::string defaultBody = R"({"version": "1.0", "files": {}})", betaBody = R"({"version": "2.0", "files": {}})";
    const Answer notFound{404, "404 Not Found", "no such file"};
    // The version field holds the start of the error when no manifest is expected. In "a bad
    // signature" the signature is genuine but belongs to the other body, so it must fail for this
    // text. standsIn is true in "none anywhere" too: the default was turned to, even though it was
    // missing as well.
    struct Case {
        std::string name, channel;
        std::map<std::string, Answer> answers;
        std::string version;  // or the error
        bool standsIn;
        std::vector<std::string> asked;
    } cases[] = {
        {"the channel's own", "beta",
         {{beta, ok(betaBody)}, {beta + ".sig", signatureOf(betaBody)}, {base, ok(defaultBody)}},
         "2.0", false, {beta, beta + ".sig"}},
        {"none on the channel", "beta",
         {{beta, notFound}, {base, ok(defaultBody)}, {base + ".sig", signatureOf(defaultBody)}},
         "1.0", true, {beta, base, base + ".sig"}},
        {"none anywhere", "beta", {{beta, notFound}, {base, notFound}}, "manifest: 404 Not Found", true,
         {beta, base}},
        {"the channel's signature missing", "beta", {{beta, ok(betaBody)}, {base, ok(defaultBody)}},
         "manifest: no signature (GET http://h/manifest-beta.json.sig: Couldn't connect)", false,
         {beta, beta + ".sig"}},
        {"the channel's signature not found", "beta",
         {{beta, ok(betaBody)}, {beta + ".sig", notFound}, {base, ok(defaultBody)}},
         "manifest: no signature (404 Not Found)", false, {beta, beta + ".sig"}},
        {"a bad signature", "beta",
         {{beta, ok(betaBody)}, {beta + ".sig", signatureOf(defaultBody)}, {base, ok(defaultBody)}},
         "manifest refused: ", false, {beta, beta + ".sig"}},
        {"a failing server", "beta", {{beta, {503, "503 Service Unavailable", ""}}, {base, ok(defaultBody)}},
         "manifest: 503 Service Unavailable", false, {beta}},
        {"no connection", "beta", {{base, ok(defaultBody)}}, "manifest: GET " + beta + ": Couldn't connect", false,
         {beta}},
        {"the default channel's own missing", "default", {{base, notFound}, {beta, ok(betaBody)}},
         "manifest: 404 Not Found", false, {base}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        const FollowedManifest followed = fetchFollowedManifest(serverOf(c.answers, asked), base, c.channel);
        if (followed.manifest) {
            EXPECT_EQ(followed.manifest->version, c.version);
        } else {
            EXPECT_TRUE(followed.manifest.error().text().starts_with(c.version)) << followed.manifest.error().text();
        }
        EXPECT_EQ(followed.defaultStandsIn, c.standsIn);
        // The exact list shows what was not asked for: after a bad or missing signature, or a
        // failing server, the default manifest's URL must not appear.
        EXPECT_EQ(asked, c.asked);
    }
    closeLog();
    // Said once for each stand-in, with the channel's URL and how to leave the channel.
    const std::string line = "the \"beta\" channel has no manifest (" + beta +
                             ": 404 Not Found): following the default channel this time (--channel default leaves it)\n";
    const std::string log = readText(logs / "launcher.log");
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << log;
}

class ChannelRecord : public ::testing::Test {
protected:
    void SetUp() override { setLogFile(*openLog(dir / "launcher.log", false)); }
    // Runs before the fixture's members are destroyed, so the log is closed before its folder
    // goes.
    void TearDown() override { closeLog(); }

    TempDir dir;
    OsSystem sys;
};

TEST_F(ChannelRecord, RemembersAChannelAndForgetsItForTheDefault) {
    // Nothing has been recorded yet, which is no different from having chosen the default.
    EXPECT_EQ(rememberedChannel(dir.path), "default");
    ASSERT_TRUE(rememberChannel(sys, dir.path, "beta"));
    EXPECT_EQ(readText(dir / "channel"), "beta\n");
    EXPECT_EQ(rememberedChannel(dir.path), "beta");
    ASSERT_TRUE(rememberChannel(sys, dir.path, "default"));
    // The default channel is recorded by having no file, not by a file that says "default".
    EXPECT_FALSE(exists(dir / "channel"));
    EXPECT_EQ(rememberedChannel(dir.path), "default");
    // No record to remove is no failure.
    EXPECT_TRUE(rememberChannel(sys, dir.path, "default"));
    // Only the log is left, so recording a channel leaves no temporary file behind.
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
    // Each case overwrites the record while the log keeps growing, so c.logged is what tells one
    // case's line from another's. The line break in "two lines" is logged as an escape, which
    // keeps the record from starting a log line of its own. The 300 letters would be harmless
    // characters in a name, but reading stops at the size first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(path, c.content);
        EXPECT_EQ(rememberedChannel(dir.path), "default");
        const std::string log = readText(dir / "launcher.log");
        EXPECT_NE(log.find("ignoring " + path), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("following the default channel\n"), std::string::npos) << log;
    }
    // A FIFO is never waited on; neither it nor a folder is a record.
    ASSERT_TRUE(removeFile(path));
    // Nothing opens the other end, so a plain blocking open for reading would hang the test at the
    // next line.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(rememberedChannel(dir.path), "default");
    ASSERT_TRUE(removeFile(path));
    ASSERT_TRUE(makeDirs(path));
    EXPECT_EQ(rememberedChannel(dir.path), "default");
    EXPECT_NE(readText(dir / "launcher.log").find("ignoring " + path + " (" + path + " is not a regular file)"),
              std::string::npos);
    // White space a player's editor adds is no fault.
    ASSERT_TRUE(removeFile(path));
    writeText(path, "  beta \r\n");
    EXPECT_EQ(rememberedChannel(dir.path), "beta");
}

// Choosing a channel replaces what can only be a damaged record, an empty
// folder, and leaves a player's things alone: the choice then holds for this
// start only.
TEST_F(ChannelRecord, WhatStandsInTheRecordsPlaceIsReplacedOnlyWhenItCanGo) {
    const std::string path = dir / "channel";
    // "beta" has to put a file at the path and "default" has to clear it, so each meets the
    // obstacle in its own way, and both must treat it alike.
    for (const char* channel : {"beta", "default"}) {
        SCOPED_TRACE(channel);
        ASSERT_TRUE(makeDirs(path));
        ASSERT_TRUE(rememberChannel(sys, dir.path, channel));
        EXPECT_EQ(rememberedChannel(dir.path), channel);
        (void)removeAll(path);

        // The path was just removed, so this makes the folder anew with a file in it.
        writeText(joinPath(path, "notes.txt"), "mine");
        auto kept = rememberChannel(sys, dir.path, channel);
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.error().text(), path + " is a folder that isn't empty: left alone");
        EXPECT_EQ(readText(joinPath(path, "notes.txt")), "mine");
        (void)removeAll(path);

        // A link may lead to anything: neither it nor what it leads to is touched.
        writeText(dir / "elsewhere", "alpha\n");
        // The target holds a valid channel name, so the refusal must come from the link itself and
        // not from what can be read through it.
        ASSERT_TRUE(symlinkFile(dir / "elsewhere", path));
        kept = rememberChannel(sys, dir.path, channel);
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.error().text(), path + " is a link: left alone");
        EXPECT_EQ(readLink(path).value_or(""), dir / "elsewhere");
        EXPECT_EQ(readText(dir / "elsewhere"), "alpha\n");
        // Clears the path for the next channel, whose turn begins by making a folder there.
        ASSERT_TRUE(removeFile(path));
    }
}
