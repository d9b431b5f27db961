#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include "launcher/files.h"
#include "launcher/selfupdate.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

namespace {

// Records every call as one line and fails the ones it is told to.
class recordingOps : public fileOps {
public:
    std::vector<std::string> calls;
    std::map<std::string, Error> failures;

    Result<> Remove(const std::string& path) override { return record("Remove " + path); }
    Result<> Rename(const std::string& from, const std::string& to) override {
        return record("Rename " + from + " " + to);
    }

private:
    Result<> record(const std::string& call) {
        calls.push_back(call);
        if (auto f = failures.find(call); f != failures.end()) return fail(f->second);
        return {};
    }
};

const std::string exe = "/g/QuillhavenLauncher.exe";
const std::string old = "/g/QuillhavenLauncher.old.exe";
const std::string fresh = "/g/download-123";

Error sysError(int errnum, const std::string& path) { return Error::sys("remove", path, errnum); }

TEST(SelfUpdateReplace, CallOrdersAndResults) {
    const Error renameFailed("rename failed");
    const Error putBackFailed("put back failed");
    struct Case {
        std::string name;
        std::string os;
        std::map<std::string, Error> failures;
        std::vector<std::string> calls;
        std::string error;  // empty: success
    } cases[] = {
        {"windows, first update",
         "windows",
         // A missing predecessor, even behind another layer of context, is no obstacle.
         {{"Remove " + old, Error::wrap("outer: ", sysError(ENOENT, old))}},
         {"Remove " + old, "Rename " + exe + " " + old, "Rename " + fresh + " " + exe},
         ""},
        {"windows, predecessor stuck",
         "windows",
         {{"Remove " + old, sysError(EACCES, old)}},
         {"Remove " + old, "Remove " + fresh},
         "the previous launcher (QuillhavenLauncher.old.exe) is still there: remove " + old +
             ": Permission denied"},
        {"windows, running one can't move aside",
         "windows",
         {{"Rename " + exe + " " + old, renameFailed}},
         {"Remove " + old, "Rename " + exe + " " + old, "Remove " + fresh},
         "rename failed"},
        {"windows, new one can't move in, old one put back",
         "windows",
         {{"Rename " + fresh + " " + exe, renameFailed}},
         {"Remove " + old, "Rename " + exe + " " + old, "Rename " + fresh + " " + exe, "Rename " + old + " " + exe,
          "Remove " + fresh},
         "rename failed"},
        {"windows, putting back fails too",
         "windows",
         {{"Rename " + fresh + " " + exe, renameFailed}, {"Rename " + old + " " + exe, putBackFailed}},
         {"Remove " + old, "Rename " + exe + " " + old, "Rename " + fresh + " " + exe, "Rename " + old + " " + exe},
         "rename failed, and putting the old launcher back failed too: put back failed"},
        {"linux", "linux", {}, {"Rename " + fresh + " " + exe}, ""},
        {"linux, rename fails",
         "linux",
         {{"Rename " + fresh + " " + exe, renameFailed}},
         {"Rename " + fresh + " " + exe, "Remove " + fresh},
         "rename failed"},
    };
    for (const auto& c : cases) {
        recordingOps ops;
        ops.failures = c.failures;
        auto r = replaceSelf(ops, c.os, exe, fresh);
        EXPECT_EQ(ops.calls, c.calls) << c.name;
        EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.name;
    }
}

TEST(SelfUpdateReplace, StuckPredecessorStaysRecognisable) {
    recordingOps ops;
    ops.failures.emplace("Remove " + old, sysError(EACCES, old));
    auto r = replaceSelf(ops, "windows", exe, fresh);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::permission_denied));
}

TEST(SelfUpdateOldExe, PutsOldBeforeTheExtension) {
    struct Case { std::string in, out; } cases[] = {
        {"C:/Games/QuillhavenLauncher.exe", "C:/Games/QuillhavenLauncher.old.exe"},
        {"/games/launcher", "/games/launcher.old"},
        {"/games.d/launcher", "/games.d/launcher.old"},
        {"archive.tar.gz", "archive.tar.old.gz"},
        {"/games/.hidden", "/games/.old.hidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(oldExe(c.in), c.out) << c.in;
}

TEST(SelfUpdateWith, PutsTheTextFirstAndLeavesTheListAlone) {
    EXPECT_EQ(with("--updated", {}), std::vector<std::string>{"--updated"});
    const std::vector<std::string> args{"--console", "--", "-x"};
    EXPECT_EQ(with("--updated", args), (std::vector<std::string>{"--updated", "--console", "--", "-x"}));
    EXPECT_EQ(args.size(), 3u);
}

TEST(SelfUpdateSelfUpdate, RefusesAnnouncementsWithoutALinuxLauncher) {
    osSystem sys;
    const Build good{"http://127.0.0.1:9/launcher", "00", ""};
    const std::map<std::string, Build> files[] = {
        {},
        {{"windows", good}},
        {{"linux", {"", "00", ""}}},
        {{"linux", {"http://127.0.0.1:9/launcher", "", ""}}},
    };
    for (const auto& f : files) {
        auto r = selfUpdate(sys, LauncherInfo{"3", f}, "/nowhere/launcher");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "the manifest has no launcher for linux");
    }
}

// A scratch folder with small shell scripts standing in for launchers.
class SelfUpdateStart : public ::testing::Test {
protected:
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir + "/" + name;
        EXPECT_TRUE(writeFileAtomic(path, "#!/bin/sh\n" + body, 0755));
        return path;
    }

    TempDir tmp;
    const std::string dir = tmp.path;
};

TEST_F(SelfUpdateStart, PassesPathAsProgramNameAndWaits) {
    std::string exe = script("launcher", "sleep 0.2\nprintf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/record\"\n");
    ASSERT_TRUE(startLauncher(exe, {"--updated", "two words", ""}));
    // Written just before the script ended, so it is there only if startLauncher waited.
    EXPECT_EQ(readFile(dir + "/record").value_or(""), exe + "\n--updated\ntwo words\n\n");
}

TEST_F(SelfUpdateStart, HowTheLauncherEndsIsNotAnError) {
    for (const char* body : {"exit 3\n", "kill -9 $$\n"}) EXPECT_TRUE(startLauncher(script("l", body), {})) << body;
    auto missing = startLauncher(dir + "/missing", {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

}  // namespace
