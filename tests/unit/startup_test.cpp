// The data folder default, the GPU environment and the game start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "launcher/app/gpu.h"
#include "launcher/app/main.h"
#include "launcher/app/start.h"
#include "launcher/platform/files.h"

#include "tests/unit/file_helpers.h"
#include "tests/unit/scoped_env.h"
#include "tests/unit/recording_system.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

namespace {

// A final line feed adds no empty entry, but an empty line is kept: "a\n\n" gives "a" and "". The
// game tests need this to see an empty last argument.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The order matters: a game test compares these with the last three entries of the environment.
const std::vector<std::string> kGpuVars = {"__NV_PRIME_RENDER_OFFLOAD=1", "__GLX_VENDOR_LIBRARY_NAME=nvidia",
                                           "__VK_LAYER_NV_optimus=NVIDIA_only"};

}  // namespace

// An empty variable counts as unset: an empty XDG_DATA_HOME falls through to HOME, and an empty
// HOME to the working folder. The trailing slash of /x/data/ isn't doubled.
TEST(DataDir, ChoosesXdgThenHomeThenWorkingFolder) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::string want;
    } cases[] = {
        {"/x/data", "/home/p", "/x/data/quillhaven"},
        {"/x/data/", std::nullopt, "/x/data/quillhaven"},
        {"", "/home/p", "/home/p/.local/share/quillhaven"},
        {std::nullopt, "/home/p", "/home/p/.local/share/quillhaven"},
        {std::nullopt, "", "."},
        {std::nullopt, std::nullopt, "."},
    };
    for (const Case& c : cases) {
        RecordingSystem sys;
        sys.variables = {{"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
        EXPECT_EQ(dataDir(sys), c.want) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

// One of the three paths is enough. The system name and the opt-out are matched exactly: "Linux"
// gets nothing, while "IGPU", an empty GPU and " igpu" don't switch the variables off.
TEST(GpuEnv, OffloadVariablesOnlyWithTheLibraryOnLinux) {
    const std::string first(kNvidiaLibraryPaths[0]), second(kNvidiaLibraryPaths[1]), third(kNvidiaLibraryPaths[2]);
    struct Case {
        std::string name;
        std::string_view os;
        std::optional<std::string> gpu;
        std::set<std::string> present;
        bool added;
    } cases[] = {
        {"first path", "linux", std::nullopt, {first}, true},
        {"only third path", "linux", std::nullopt, {third}, true},
        {"none present", "linux", std::nullopt, {}, false},
        {"GPU=igpu", "linux", "igpu", {first, second, third}, false},
        {"GPU=IGPU", "linux", "IGPU", {first}, true},
        {"GPU empty", "linux", "", {first}, true},
        {"GPU= igpu", "linux", " igpu", {first}, true},
        {"windows", "windows", std::nullopt, {first, second, third}, false},
        {"Linux", "Linux", std::nullopt, {first, second, third}, false},
    };
    for (const Case& c : cases) {
        RecordingSystem sys;
        sys.variables["GPU"] = c.gpu;
        sys.files = c.present;
        EXPECT_EQ(gpuEnv(sys, c.os), c.added ? kGpuVars : std::vector<std::string>{}) << c.name;
    }
}

// The library is looked for by what a link leads to.
TEST(OsSystem, ExistsFollowsLinks) {
    TempDir tmp;
    const std::string lib = tmp.path + "/libGLX_nvidia.so.0";
    const std::string missing = tmp.path + "/missing.so";
    const std::string dangling = tmp.path + "/dangling.so";
    const std::string linked = tmp.path + "/linked.so";
    writeText(lib, "");
    ASSERT_EQ(::symlink(missing.c_str(), dangling.c_str()), 0);
    ASSERT_EQ(::symlink(lib.c_str(), linked.c_str()), 0);
    OsSystem sys;
    EXPECT_TRUE(sys.exists(lib));
    EXPECT_TRUE(sys.exists(linked));
    // The link itself exists, so a check that didn't follow links would say yes; its target was
    // never created.
    EXPECT_FALSE(sys.exists(dangling));
    EXPECT_FALSE(sys.exists(missing));
}

// The name ends at the first =, so A=x=y and A=z are the same variable, and case counts. From A=1,
// B=2, A=3 the first A goes, which leaves B in front. Entries without = stay, even when repeated.
TEST(DedupEnv, KeepsTheLastEntryOfEachNameAtItsPlace) {
    using V = std::vector<std::string>;
    struct Case {
        V in, want;
    } cases[] = {
        {{}, {}},
        {{"A=1", "B=2"}, {"A=1", "B=2"}},
        {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
        {{"A=1", "A=2", "A=3", "B="}, {"A=3", "B="}},
        {{"A=1", "AB=2", "a=3"}, {"A=1", "AB=2", "a=3"}},
        {{"A=x=y", "B=1", "A=z"}, {"B=1", "A=z"}},
        {{"junk", "A=1", "junk"}, {"junk", "A=1", "junk"}},
    };
    for (const Case& c : cases) EXPECT_EQ(dedupEnv(c.in), c.want) << ::testing::PrintToString(c.in);
}

// Starts a shell script in place of the game and reads back what it was given. A test installs the
// script, calls start and then record, which waits for the script's files. GPU is unset meanwhile,
// so that a value in the tester's environment can't change the result.
class GameStart : public ::testing::Test {
protected:
    // A game that records its working folder and argv (one per line) in
    // <tmp>/record.args and its environment in <tmp>/record.env.
    std::string installGame(const std::string& version, const std::string& run = "Quillhaven.x86_64") {
        const std::string out = tmp.path + "/record";
        const std::string exe = joinPath(tmp.path, "versions", version + "/" + run);
        // /proc/$$/environ holds the environment as the shell received it, without what the shell
        // sets itself, such as PWD. Both files are renamed when complete, record.args last, so
        // once that one exists both can be read whole.
        writeText(exe,
                  "#!/bin/sh\n"
                  "tr '\\0' '\\n' < /proc/$$/environ > '" + out + ".env.tmp'\n"
                  "{ pwd -P; printf '%s\\n' \"$0\" \"$@\"; } > '" + out + ".args.tmp'\n"
                  "mv '" + out + ".env.tmp' '" + out + ".env'\n"
                  "mv '" + out + ".args.tmp' '" + out + ".args'\n",
                  0755);
        return exe;
    }

    // Waits for the game's record; lines of record.args and record.env.
    std::pair<std::vector<std::string>, std::vector<std::string>> record() {
        const std::string out = tmp.path + "/record";
        // Gives up after 200 waits of 50 ms, about 10 seconds.
        for (int i = 0; i < 200 && ::access((out + ".args").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto args = readFile(out + ".args");
        auto env = readFile(out + ".env");
        if (!args || !env) {
            ADD_FAILURE() << "the game left no record";
            return {};
        }
        return {lines(*args), lines(*env)};
    }

    GameStart() {
        sys.startsProcesses = true;
        sys.files.emplace();  // no NVIDIA library
    }

    TempDir tmp;
    RecordingSystem sys;
    ScopedEnv gpu{"GPU", std::nullopt};
};

TEST_F(GameStart, StartsTheDefaultExecutableInTheVersionFolder) {
    const std::string exe = installGame("1.0");
    ASSERT_TRUE(start(sys, DataFolder(tmp.path), *VersionName::of("1.0"), "", {"--fullscreen", "a b", ""}));
    auto [args, env] = record();
    // pwd -P resolves links, so this holds only while tmp.path contains none. After the folder
    // come $0, the script's full path, and the arguments, the empty one included.
    EXPECT_EQ(args, (std::vector<std::string>{tmp.path + "/versions/1.0", exe, "--fullscreen", "a b", ""}));
    std::vector<std::string> own;
    for (char** e = environ; *e; ++e) own.emplace_back(*e);
    // The game gets each name once, so the test's own environment must go through dedupEnv to
    // match.
    EXPECT_EQ(env, dedupEnv(own)) << "nothing added or changed without the library, PWD included";
}

TEST_F(GameStart, RunPathThroughSubfolder) {
    const std::string exe = installGame("2.0", "bin/game");
    ASSERT_TRUE(start(sys, DataFolder(tmp.path), *VersionName::of("2.0"), "bin//./game", {}));
    auto [args, env] = record();
    // The run path reaches the game tidied, as bin/game, and the working folder stays the version
    // folder, not bin.
    EXPECT_EQ(args, (std::vector<std::string>{tmp.path + "/versions/2.0", exe}));
}

TEST_F(GameStart, GpuVariablesReplaceThePlayersOwn) {
    installGame("1.0");
    sys.files = {std::string(kNvidiaLibraryPaths[2])};
    ScopedEnv offload("__NV_PRIME_RENDER_OFFLOAD", "0");
    ASSERT_TRUE(start(sys, DataFolder(tmp.path), *VersionName::of("1.0"), "", {}));
    auto [args, env] = record();
    // Stops on a short record, as end() - 3 below would be out of range.
    ASSERT_GE(env.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(env.end() - 3, env.end()), kGpuVars);
    // The player's own "=0" must be gone: it would stand before the added entry, and glibc's
    // getenv returns the first match.
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.starts_with("__NV_PRIME_RENDER_OFFLOAD="); }),
              1);
}

TEST_F(GameStart, InheritsNoDescriptorButTheThreeStreams) {
    // Left inheritable, as libraries leave their sockets.
    const Fd leaked{::open("/dev/null", O_RDONLY)};
    // A lower number would be one of the standard streams, which the game does get.
    ASSERT_GE(leaked.get(), 3);
    const std::string out = tmp.path + "/fds";
    // Prints which of 0, 1, 2 and the leaked number are open in the shell. The loop ends with a
    // failed check when the leaked one is closed, so mv stands on its own line, not after &&.
    writeText(tmp.path + "/versions/1.0/Quillhaven.x86_64",
              "#!/bin/sh\nfor fd in 0 1 2 " + std::to_string(leaked.get()) +
                  "; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done > '" + out + ".tmp'\nmv '" + out +
                  ".tmp' '" + out + "'\n",
              0755);
    ASSERT_TRUE(start(sys, DataFolder(tmp.path), *VersionName::of("1.0"), "", {}));
    for (int i = 0; i < 200 && ::access(out.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(readFile(out).value_or("no record"), "0 1 2 ");
}

// The version folder is checked first: an absent one, or a file in its place, fails at stat. A
// missing or non-executable game fails only at the start itself.
TEST_F(GameStart, FailuresNameTheOsReasonAndPath) {
    installGame("1.0");
    writeText(tmp.path + "/versions/plain/Quillhaven.x86_64", "not executable\n", 0644);
    writeText(tmp.path + "/versions/file", "");
    struct Case {
        std::string version, run, text;
        std::errc code;
    } cases[] = {
        {"1.0", "missing", "start " + tmp.path + "/versions/1.0/missing: No such file or directory",
         std::errc::no_such_file_or_directory},
        {"9.9", "", "stat " + tmp.path + "/versions/9.9: No such file or directory",
         std::errc::no_such_file_or_directory},
        {"file", "", "stat " + tmp.path + "/versions/file: Not a directory", std::errc::not_a_directory},
        {"plain", "", "start " + tmp.path + "/versions/plain/Quillhaven.x86_64: Permission denied",
         std::errc::permission_denied},
    };
    for (const Case& c : cases) {
        auto r = start(sys, DataFolder(tmp.path), *VersionName::of(c.version), c.run, {});
        ASSERT_FALSE(r) << c.version;
        EXPECT_EQ(r.error().text(), "Couldn't start the game: " + c.text);
        // The cause must survive the added prefix, so that it can be tested without reading the
        // text.
        EXPECT_TRUE(r.error().is(c.code)) << c.text;
    }
}
