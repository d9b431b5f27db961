/*
 * Checks how the launcher's arguments become either an Options value or an ExitWith holding a
 * status and a message. Cases that should parse go through parsed(), which unwraps the result,
 * while cases that should end the program call parseOptions directly and look at the ExitWith. The
 * full usage text is spelled out once and compared exactly, on its own, as the whole of the help
 * output and as the tail of each error message.
 */
#include <gtest/gtest.h>

#include "launcher/app/options.h"
#include "launcher/base/settings.h"
#include "launcher/manifest/channel.h"

using namespace quillhaven;

namespace {

// Compared byte for byte, so a reworded, added or reordered option must be changed here too, down
// to the four spaces and tab before each description. Only the manifest address comes from its
// constant and follows it by itself.
const std::string kUsage =
    "Usage of ./ql:\n"
    "  -channel string\n"
    "    \tthe update channel to follow from now on, remembered for later starts (\"default\" goes back); its "
    "manifest is the default one's with \"-<channel>\" before \".json\"\n"
    "  -console\n"
    "    \tprogress in the terminal, no window\n"
    "  -dir string\n"
    "    \twhere the game is kept (default: the player's data folder)\n"
    "  -manifest string\n"
    "    \twhere the manifest is (default \"" + std::string(kDefaultManifestUrl) + "\")\n"
    "  -no-install\n"
    "    \trun from where it is, without copying itself into the data folder\n"
    "  -repair\n"
    "    \tcheck the installed game against its index, fetch what differs, then start it\n"
    "  -updated\n"
    "    \t(given by a launcher that just replaced itself: no second self-update)\n"
    "  -version\n"
    "    \tprint the launcher's version and exit\n";

// ADD_FAILURE records the failure without returning, which a function with a result needs, since
// the fatal macros return nothing. The caller then goes on with default Options, so its own
// expectations may fail as well; the first message names the real cause.
Options parsed(const std::vector<std::string>& args) {
    auto r = parseOptions("./ql", args);
    if (auto* exit = std::get_if<ExitWith>(&r)) {
        ADD_FAILURE() << "exit " << exit->status << ": " << exit->message;
        return {};
    }
    return std::get<Options>(r);
}

}  // namespace

TEST(Options, UsageListing) { EXPECT_EQ(usage("./ql"), kUsage); }

TEST(Options, Defaults) {
    Options o = parsed({});
    EXPECT_EQ(o.manifest, kDefaultManifestUrl);
    EXPECT_FALSE(o.console || o.noInstall || o.updated);
    // With no -dir the field stays empty: the data folder named in the usage is not filled in by
    // parsing.
    EXPECT_EQ(o.dir, "");
    EXPECT_TRUE(o.rest.empty());
}

TEST(Options, Forms) {
    using V = std::vector<std::string>;
    // Rows are filled in by position, so the order of these fields matters. For {"--console", "-",
    // "--updated"} console is true, "-" ends the options and stays in rest, and updated is false
    // because "--updated" lands in rest too. A "--" also ends them but is itself dropped.
    struct Case {
        V args;
        bool console;
        std::string dir;
        bool noInstall, updated;
        V rest;
    } cases[] = {
        {{"-console"}, true, "", false, false, {}},
        {{"--console", "--no-install", "--updated"}, true, "", true, true, {}},
        {{"--dir=/x"}, false, "/x", false, false, {}},
        {{"-dir", "/x"}, false, "/x", false, false, {}},
        // A text option takes the next argument even when it looks like an option.
        {{"--dir", "--console"}, false, "--console", false, false, {}},
        {{"--dir=", "a"}, false, "", false, false, {"a"}},
        {{"--dir=a=b"}, false, "a=b", false, false, {}},
        {{"--dir=/a", "-dir=/b"}, false, "/b", false, false, {}},
        // An on/off option never takes the next argument.
        {{"--console", "false"}, true, "", false, false, {"false"}},
        {{"--console=false"}, false, "", false, false, {}},
        {{"--console", "--console=0"}, false, "", false, false, {}},
        {{"--console=f", "--no-install=T"}, false, "", true, false, {}},
        // Parsing stops at the first non-option, at "-", and after "--".
        {{"play", "--console"}, false, "", false, false, {"play", "--console"}},
        {{"--console", "-", "--updated"}, true, "", false, false, {"-", "--updated"}},
        {{"--console", "--", "--dir=x"}, true, "", false, false, {"--dir=x"}},
        {{"--", "--"}, false, "", false, false, {"--"}},
        {{"", "--console"}, false, "", false, false, {"", "--console"}},
    };
    for (const Case& c : cases) {
        // Names the row in each failure below, as the compared values alone don't tell which
        // arguments gave them.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Options o = parsed(c.args);
        EXPECT_EQ(o.console, c.console);
        EXPECT_EQ(o.dir, c.dir);
        EXPECT_EQ(o.noInstall, c.noInstall);
        EXPECT_EQ(o.updated, c.updated);
        EXPECT_EQ(o.rest, c.rest);
    }
}

TEST(Options, AcceptsEveryBooleanSpelling) {
    for (std::string on : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(parsed({"-updated=" + on}).updated) << on;
    // The bare -updated first turns the option on, so the off spelling has to clear it; alone it
    // would pass on the default of false.
    for (std::string off : {"0", "f", "F", "FALSE", "false", "False"})
        EXPECT_FALSE(parsed({"-updated", "-updated=" + off}).updated) << off;
}

// Parsing hands -version back as a field of Options, not as an ExitWith, so acting on it is left
// to the caller.
TEST(Options, VersionIsAnOnOffOption) {
    struct Case {
        std::vector<std::string> args;
        bool version;
    } cases[] = {
        {{}, false},
        {{"--version"}, true},
        {{"-console", "-version", "play"}, true},
        {{"--version", "--version=false"}, false},
        // After the options it is the game's.
        {{"play", "--version"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(parsed(c.args).version, c.version) << ::testing::PrintToString(c.args);
}

TEST(Options, ManifestValue) { EXPECT_EQ(parsed({"--manifest", "http://h/m.json"}).manifest, "http://h/m.json"); }

TEST(Options, ChannelNames) {
    // 32 characters is the longest name accepted here; 33 is refused among the errors below.
    // "default" is kept as given, distinct from the empty string that means no -channel.
    for (const std::string& name : std::vector<std::string>{"beta", "default", "Beta_2-x", std::string(32, 'c')})
        EXPECT_EQ(parsed({"--channel", name}).channel, name);
    EXPECT_EQ(parsed({}).channel, "");
}

TEST(Options, ErrorsPrintMessageThenUsageAndExit2) {
    // message is the first line only; the loop adds the line break and usage. Messages about a
    // known or unknown option show its name with one dash however it was typed, so "--dir" gives
    // "-dir", while bad syntax is quoted as typed.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "flag provided but not defined: -bogus"},
        {{"-bogus=1"}, "flag provided but not defined: -bogus"},
        {{"-Console"}, "flag provided but not defined: -Console"},
        {{"--dir"}, "flag needs an argument: -dir"},
        {{"-console", "-manifest"}, "flag needs an argument: -manifest"},
        {{"--console=yes"}, "invalid boolean value \"yes\" for -console: parse error"},
        {{"--no-install="}, "invalid boolean value \"\" for -no-install: parse error"},
        {{"-updated=\"x\""}, "invalid boolean value \"\\\"x\\\"\" for -updated: parse error"},
        {{"---console"}, "bad flag syntax: ---console"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"--channel="}, "invalid value \"\" for -channel: " + std::string(kChannelNameRule)},
        {{"--channel", "../x"}, "invalid value \"../x\" for -channel: " + std::string(kChannelNameRule)},
        {{"-channel=be ta"}, "invalid value \"be ta\" for -channel: " + std::string(kChannelNameRule)},
        {{"--channel", std::string(33, 'c')},
         "invalid value \"" + std::string(33, 'c') + "\" for -channel: " + std::string(kChannelNameRule)},
        {{"--channel"}, "flag needs an argument: -channel"},
        // The first error wins; later arguments are not looked at.
        {{"--bogus", "--dir"}, "flag provided but not defined: -bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = parseOptions("./ql", c.args);
        // Stops the test at the first row that parses, since std::get below would throw on the
        // other alternative.
        ASSERT_TRUE(std::holds_alternative<ExitWith>(r));
        EXPECT_EQ(std::get<ExitWith>(r).status, 2);
        EXPECT_EQ(std::get<ExitWith>(r).message, c.message + "\n" + kUsage);
    }
}

TEST(Options, HelpPrintsUsageAndExits0) {
    for (std::string arg : {"-h", "--h", "-help", "--help", "--help=no", "-h=1"}) {
        // The unknown --bogus would give status 2 if it were reached, so status 0 shows that help
        // ends parsing at once. A value after "=" changes nothing: "--help=no" still prints the
        // usage.
        auto r = parseOptions("./ql", {"--console", arg, "--bogus"});
        ASSERT_TRUE(std::holds_alternative<ExitWith>(r)) << arg;
        EXPECT_EQ(std::get<ExitWith>(r).status, 0);
        EXPECT_EQ(std::get<ExitWith>(r).message, kUsage);
    }
}
