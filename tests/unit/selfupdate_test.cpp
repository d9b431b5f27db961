/*
 * Checks how the launcher replaces itself, from the single file moves up to the hand-over to its
 * successor. The swap and the whole update run against a recording system, whose list of calls
 * fixes the order of the steps and which can make a chosen one fail. Starting programs and asking
 * them for an answer is tried with real shell scripts in a scratch folder. The failing cases of
 * the whole update ask that the previous launcher's bytes are in place afterwards and that no
 * download is left behind.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include "launcher/app/run.h"
#include "launcher/transfer/checksum.h"
#include "launcher/base/text.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/self/selfupdate.h"
#include "tests/unit/executables.h"
#include "tests/unit/file_helpers.h"
#include "tests/unit/recording_system.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

namespace {

// These paths serve just to form the texts of calls; the tests using them tell the recording
// system to touch nothing. The fixtures further down have an exe of their own, which hides this
// one.
const std::string exe = "/g/QuillhavenLauncher.exe";
const std::string old = "/g/QuillhavenLauncher.old.exe";
const std::string fresh = "/g/download-123";

// Builds the error a failed removal gives, with the system's error number inside, so that code
// under test can tell a missing file from a forbidden one.
Error sysError(int errnum, const std::string& path) { return Error::sys("remove", path, errnum); }

// Records what a sink is told, one line per call.
class RecordingProgress : public Progress {
public:
    std::vector<std::string> calls;
    // The kind of work is left unnamed and isn't recorded; 5 of 10 bytes becomes the line "5 of
    // 10".
    void fraction(int64_t done, int64_t total, Work) override {
        calls.push_back(std::to_string(done) + " of " + std::to_string(total));
    }
    void status(std::string_view text) override { calls.push_back(std::string(text)); }
};

// The lists are compared whole, so an additional or swapped call fails the case. Windows doesn't
// let a running program's file be overwritten but does let it be renamed, hence the detour through
// the old name. On Linux a single rename puts the new file in place.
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
         {{"removeFile " + old, Error::wrap("outer: ", sysError(ENOENT, old))}},
         {"removeFile " + old, "rename " + exe + " " + old, "rename " + fresh + " " + exe},
         ""},
        {"windows, predecessor stuck",
         "windows",
         {{"removeFile " + old, sysError(EACCES, old)}},
         {"removeFile " + old, "removeFile " + fresh},
         "the previous launcher (QuillhavenLauncher.old.exe) is still there: remove " + old +
             ": Permission denied"},
        {"windows, running one can't move aside",
         "windows",
         {{"rename " + exe + " " + old, renameFailed}},
         {"removeFile " + old, "rename " + exe + " " + old, "removeFile " + fresh},
         "rename failed"},
        {"windows, new one can't move in, old one put back",
         "windows",
         {{"rename " + fresh + " " + exe, renameFailed}},
         {"removeFile " + old, "rename " + exe + " " + old, "rename " + fresh + " " + exe, "rename " + old + " " + exe,
          "removeFile " + fresh},
         "rename failed"},
        {"windows, putting back fails too",
         "windows",
         {{"rename " + fresh + " " + exe, renameFailed}, {"rename " + old + " " + exe, putBackFailed}},
         {"removeFile " + old, "rename " + exe + " " + old, "rename " + fresh + " " + exe, "rename " + old + " " + exe},
         "rename failed, and putting the old launcher back failed too: put back failed"},
        {"linux", "linux", {}, {"rename " + fresh + " " + exe}, ""},
        {"linux, rename fails",
         "linux",
         {{"rename " + fresh + " " + exe, renameFailed}},
         {"rename " + fresh + " " + exe, "removeFile " + fresh},
         "rename failed"},
    };
    for (const auto& c : cases) {
        RecordingSystem sys;
        sys.touchesNothing = true;
        // The keys are complete call texts, so a failure hits exactly one step and the others
        // succeed.
        sys.failures = c.failures;
        auto r = replaceSelf(sys, c.os, exe, fresh);
        // When putting the old launcher back fails as well, no removal of the download is
        // expected: nothing is left at exe by then, and the new file stays on the disk. In the
        // other failing cases the download is removed.
        EXPECT_EQ(sys.calls, c.calls) << c.name;
        EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.name;
    }
}

TEST(SelfUpdateReplace, StuckPredecessorStaysRecognisable) {
    RecordingSystem sys;
    sys.touchesNothing = true;
    sys.failures.emplace("removeFile " + old, sysError(EACCES, old));
    auto r = replaceSelf(sys, "windows", exe, fresh);
    ASSERT_FALSE(r);
    // The error gains a sentence of context on its way up, but its code has to survive, so that a
    // caller can still recognise the cause.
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
    // The last dot of the file name decides, not one in a folder's name: games.d doesn't count. A
    // leading dot does count, which turns .hidden into .old.hidden.
    for (const auto& c : cases) EXPECT_EQ(oldExe(c.in), c.out) << c.in;
}

TEST(SelfUpdateWith, PutsTheTextFirstAndLeavesTheListAlone) {
    EXPECT_EQ(with("--updated", {}), std::vector<std::string>{"--updated"});
    const std::vector<std::string> args{"--console", "--", "-x"};
    // The parentheses around the vector keep the macro from taking the commas in its list as
    // separate arguments.
    EXPECT_EQ(with("--updated", args), (std::vector<std::string>{"--updated", "--console", "--", "-x"}));
    EXPECT_EQ(args.size(), 3u);
}

// No entry at all, one for another system, one without an address and one without a checksum: all
// four count as having no launcher. The real system is used, so an attempted download would end in
// a different error text than the one expected.
TEST(SelfUpdateSelfUpdate, RefusesAnnouncementsWithoutALinuxLauncher) {
    OsSystem sys;
    const Build good{"http://127.0.0.1:9/launcher", "00", ""};
    const std::map<std::string, Build> files[] = {
        {},
        {{"windows", good}},
        {{"linux", {"", "00", ""}}},
        {{"linux", {"http://127.0.0.1:9/launcher", "", ""}}},
    };
    for (const auto& f : files) {
        RecordingProgress progress;
        auto r = selfUpdate(sys, LauncherInfo{"3", f}, "/nowhere/launcher", progress);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "the manifest has no launcher for linux");
        // Nothing to do: no window opens for it.
        EXPECT_TRUE(progress.calls.empty());
    }
}

// A scratch folder with small shell scripts standing in for launchers.
class SelfUpdateStart : public ::testing::Test {
protected:
    // Writes an executable script and returns its path. A second script of the same name replaces
    // the first, which the loops below rely on. The check is an EXPECT because an ASSERT can't be
    // used in a function that returns a value.
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir + "/" + name;
        EXPECT_TRUE(writeFileAtomic(path, "#!/bin/sh\n" + body, kExecutablePermissions));
        return path;
    }

    // Has to be declared before dir, which is initialised from it.
    TempDir tmp;
    const std::string dir = tmp.path;
};

TEST_F(SelfUpdateStart, PassesPathAsProgramNameAndWaits) {
    // The pause makes sure that a startLauncher which doesn't wait would find no record yet. The
    // script prints its name and each argument on a line of its own, so "two words" staying on one
    // line shows that nothing was split, and the empty argument shows as a blank line.
    std::string exe = script("launcher", "sleep 0.2\nprintf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/record\"\n");
    ASSERT_TRUE(OsSystem().startLauncher(exe, {"--updated", "two words", ""}));
    // Written just before the script ended, so it is there only if startLauncher waited.
    EXPECT_EQ(readFile(dir + "/record").value_or(""), exe + "\n--updated\ntwo words\n\n");
}

// Separates a launcher that ran and ended, whose status is passed on, from one that couldn't run,
// which is an error. An end by SIGINT, SIGTERM or SIGHUP counts as having run and is reported as
// 128 plus the signal's number: SIGTERM is 15, so 143.
TEST_F(SelfUpdateStart, PassesOnHowTheLauncherEndedUnlessItCouldNotRun) {
    struct Case {
        const char* body;
        int status;         // passed on
        const char* error;  // or: how it couldn't run
    } cases[] = {
        {"exit 0", 0, ""},
        {"exit 1", 1, ""},
        {"exit 130", 130, ""},
        // Stopped by the player or the session: it ran.
        {"kill -INT $$", 130, ""},
        {"kill -TERM $$", 143, ""},
        {"kill -HUP $$", 129, ""},
        // The system's loader gave up on it, or it crashed.
        {"exit 126", 0, "exit status 126"},
        {"exit 127", 0, "exit status 127"},
        {"kill -ILL $$", 0, "signal: Illegal instruction"},
        {"kill -SEGV $$", 0, "signal: Segmentation fault"},
        {"kill -BUS $$", 0, "signal: Bus error"},
        {"kill -KILL $$", 0, "signal: Killed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The limit keeps the cases that crash on purpose from leaving core dumps.
        const std::string exe = script("l", std::string("ulimit -c 0\n") + c.body + "\n");
        auto r = OsSystem().startLauncher(exe, {});
        if (*c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), exe + " couldn't run (" + c.error + ")");
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, c.status);
        }
    }
    // A file that doesn't exist fails at the start itself, and the system's error code is kept for
    // the caller.
    auto missing = OsSystem().startLauncher(dir + "/missing", {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST_F(SelfUpdateStart, AnAnswerIsWhatTheProgramPrintsAndEndsWithStatus0) {
    // The answer is passed on byte for byte, newline included. The case with "read line" would
    // hang if the program's input were left open without data, so the input has to be at its end.
    // The 100000 bytes are more than a pipe usually holds: were the rest not read, the program
    // would block instead of ending.
    struct Case {
        const char* body;
        std::string answer;
        const char* error;
    } cases[] = {
        {"echo 3", "3\n", ""},
        {"echo ignored >&2; read line; printf 3", "3", ""},
        // Kept up to 4 KiB; the rest is read and dropped, so the program ends.
        {"head -c 100000 /dev/zero | tr '\\0' x", std::string(4096, 'x'), ""},
        {"echo 3; exit 1", "", "exit status 1"},
        {"kill -ILL $$", "", "signal: Illegal instruction"},
        {"echo 3; kill -SEGV $$", "", "signal: Segmentation fault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string exe = script("l", std::string("ulimit -c 0\n") + c.body + "\n");
        auto r = runForAnswer({exe, "--version"}, std::chrono::seconds(30));
        // A status other than 0 or a signal makes the answer void, even if something was printed
        // before, as in "echo 3; exit 1".
        if (*c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, c.answer);
        }
    }
    auto missing = runForAnswer({dir + "/missing", "--version"}, std::chrono::seconds(30));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

// Whether the process whose id the script wrote to pidFile is gone.
bool gone(const std::string& pidFile) {
    // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
    // but hasn't been waited for still exists in this sense, so a true result shows that it was
    // reaped as well. Without a readable number in the file the answer is false.
    const auto pid = parseCount(trimSpace(readFile(pidFile).value_or("")));
    return pid && ::kill(pid_t(*pid), 0) != 0 && errno == ESRCH;
}

TEST_F(SelfUpdateStart, AProgramThatDoesNotAnswerInTimeIsEnded) {
    // Silent, or with its output closed: either way only the time ends the wait.
    for (const char* body : {"exec sleep 600", "exec >&-; exec sleep 600"}) {
        SCOPED_TRACE(body);
        // The script notes its process id first. exec then keeps that id, so the number in the
        // file is that of the sleep which has to be ended.
        const std::string exe = script("l", std::string("echo $$ > \"$(dirname \"$0\")/pid\"\n") + body + "\n");
        auto r = runForAnswer({exe}, std::chrono::seconds(1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "no answer within 1 second");
        // The process must be gone by the time runForAnswer returns, not merely be told to end.
        EXPECT_TRUE(gone(dir + "/pid"));
    }
}

TEST_F(SelfUpdateStart, AStopEndsTheWaitForAnAnswer) {
    // The stop lasts as long as the process: the case runs in a child process.
    const std::string exe = script("l", "echo $$ > \"$(dirname \"$0\")/pid\"\nkill -TERM $PPID\nexec sleep 600\n");
    // StopSignals has to be in place before the script starts, as SIGTERM would otherwise end the
    // child process outright. The child exits with 0 only if the wait failed, the error names the
    // signal and the script's process is gone. The limit of 600 seconds is far off, so a quick end
    // can't come from it.
    EXPECT_EXIT(
        {
            const StopSignals stop;
            auto r = runForAnswer({exe}, std::chrono::seconds(600));
            _exit(!r && r.error().text() == "stopped by SIGTERM" && gone(dir + "/pid") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// updateSelf against a recording system serving the announced launcher at
// kNewUrl; the running launcher is exe in the data folder.
class SelfUpdateFlow : public ::testing::Test {
protected:
    static constexpr const char* kNewUrl = "http://h/launcher-3";

    // The text "launcher 2" is how the tests recognise the previous launcher afterwards.
    void SetUp() override { writeText(exe, "launcher 2", 0755); }

    // Announces newBytes with the SHA-256 of announcedBytes.
    bool updateWith(const std::string& newBytes, const std::string& announcedBytes) {
        // Passing two different texts makes the checksum wrong, as for a download damaged on the
        // way. Equal texts make a download that passes this check whatever it contains, which
        // brings the later checks into play.
        sys.served[kNewUrl] = newBytes;
        const LauncherInfo info{"3", {{"linux", {kNewUrl, sha256Of(announcedBytes), ""}}}};
        const Launch l{.dir = tmp.path, .useConsole = true, .exe = exe, .launcherArgs = {"--console"}};
        return l.updateSelf(sys, info);
    }
    static std::string sha256Of(std::string_view bytes) {
        Sha256 digest = *Sha256::start("test");
        digest.add(bytes);
        return *digest.hex();
    }
    // The recorded calls, the download's random name replaced by "download".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        // Works on copies, so the recorded calls keep their real names for callsTo.
        for (std::string c : sys.calls) {
            // "rename <folder>/download-ab12 <exe>" becomes "rename download <exe>". The name is
            // taken to end at the next space or at the end of the call, so the folder's path
            // mustn't contain a space.
            if (size_t at = c.find(tmp.path + "/download-"); at != std::string::npos) {
                size_t end = c.find(' ', at);
                c.replace(at, (end == std::string::npos ? c.size() : end) - at, "download");
            }
            out.push_back(c);
        }
        return out;
    }

    // Declared before exe, which is built from its path.
    TempDir tmp;
    RecordingSystem sys;
    const std::string exe = tmp / "quillhaven-launcher";
    // Begins as an executable, as the launcher demands of a download, and ends in a text that
    // tells it from the previous one.
    const std::string newLauncher = elf(2, 1, 2, 62) + "launcher 3";
};

TEST_F(SelfUpdateFlow, FlushesKeepsThePreviousAndHandsOver) {
    // What a self-update killed mid-download left behind.
    writeText(tmp / "download-123", "half a launcher", 0600);
    EXPECT_TRUE(updateWith(newLauncher, newLauncher));
    // The order is the point. The version is asked and the file flushed before the swap, so that
    // neither a wrong nor a half-written launcher takes the name. The old link is removed first,
    // because a hard link can't be made over an existing name. Linking rather than renaming keeps
    // a launcher at exe throughout. The second removal of the old one comes after the new one has
    // been started, since until then it is the way back.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "GET " + std::string(kNewUrl),
                           "askVersion download",
                           "syncFile download",
                           "removeFile " + exe + ".old",
                           "link " + exe + " " + exe + ".old",
                           "rename download " + exe,
                           "startLauncher " + exe + " --updated --console",
                           "removeFile " + exe + ".old",
                       }));
    EXPECT_EQ(readText(exe), newLauncher);
    // Neither the old launcher nor the leftover download-123 remains.
    EXPECT_EQ(listDir(tmp.path), std::vector<std::string>{"quillhaven-launcher"});
}

TEST_F(SelfUpdateFlow, ShowsItsDownloadAsAGameUpdateDoes) {
    sys.served[kNewUrl] = newLauncher;
    // selfUpdate is called directly here, because updateSelf takes no progress sink from its
    // caller.
    RecordingProgress progress;
    const LauncherInfo info{"3", {{"linux", {kNewUrl, sha256Of(newLauncher), ""}}}};
    ASSERT_TRUE(selfUpdate(sys, info, exe, progress));
    const std::string size = std::to_string(newLauncher.size());
    // The served file arrives in one piece, so there is a single report, with done equal to total.
    EXPECT_EQ(progress.calls, (std::vector<std::string>{"Updating the launcher...", size + " of " + size}));
}

// In the first case the checksum is wrong. In the others it matches what was announced, so the
// refusal has to come from looking at the content itself.
TEST_F(SelfUpdateFlow, NothingButARunnableVerifiedLauncherTakesItsPlace) {
    struct Case {
        const char* name;
        std::string served, announced;
    } cases[] = {
        {"damaged on the way", newLauncher + "!", newLauncher},
        {"an HTML page", "<html>Not Found</html>", "<html>Not Found</html>"},
        {"a gzip of the launcher", "\x1f\x8b\x08\x00rest", "\x1f\x8b\x08\x00rest"},
        {"an empty file", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one recording system; without this, calls of an earlier case would be
        // counted again.
        sys.calls.clear();
        EXPECT_FALSE(updateWith(c.served, c.announced));
        EXPECT_TRUE(sys.callsTo("rename ").empty());
        EXPECT_TRUE(sys.callsTo("startLauncher ").empty());
        EXPECT_EQ(readText(exe), "launcher 2");
        EXPECT_EQ(listDir(tmp.path), std::vector<std::string>{"quillhaven-launcher"});
    }
}

// These downloads pass the checks of checksum and content, and are refused for what they answer to
// --version. The answer is compared without its line ending, so "2\n" is quoted as "2" in the
// error.
TEST_F(SelfUpdateFlow, NothingButTheLauncherAnnouncedAnsweringItsVersionTakesItsPlace) {
    struct Case {
        const char* name;
        std::string answer;
        bool fails;  // to answer at all
        std::string error;
    } cases[] = {
        {"another version", "2\n", false, R"(the new launcher says it is version "2", not "3")"},
        {"nothing", "", false, R"(the new launcher says it is version "", not "3")"},
        {"a crash", "", true, "the new launcher failed to answer --version: injected askVersion " + tmp.path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sys.calls.clear();
        sys.served[kNewUrl] = newLauncher;
        sys.versionAnswer = c.answer;
        // The recording system outlives the case, so an injected failure has to be taken back
        // before the next one.
        sys.failing.clear();
        if (c.fails) sys.failing.push_back("askVersion ");
        RecordingProgress progress;
        const LauncherInfo info{"3", {{"linux", {kNewUrl, sha256Of(newLauncher), ""}}}};
        auto r = selfUpdate(sys, info, exe, progress);
        ASSERT_FALSE(r);
        // Only the beginning is compared, as the injected error goes on with the random name of
        // the download.
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
        // One question shows that the earlier checks were passed and that a bad answer isn't asked
        // for again.
        EXPECT_EQ(sys.callsTo("askVersion ").size(), 1u);
        EXPECT_TRUE(sys.callsTo("rename ").empty());
        EXPECT_EQ(readText(exe), "launcher 2");
        EXPECT_EQ(listDir(tmp.path), std::vector<std::string>{"quillhaven-launcher"});
    }
}

TEST_F(SelfUpdateFlow, ALauncherThatDoesNotStartMakesWayForThePreviousOne) {
    // This failure comes after the swap, when the new launcher already has the name. The previous
    // one has to be brought back from its old link, and the listing shows that the link is gone
    // afterwards too.
    sys.failing = {"startLauncher "};
    EXPECT_FALSE(updateWith(newLauncher, newLauncher));
    EXPECT_EQ(readText(exe), "launcher 2");
    EXPECT_EQ(listDir(tmp.path), std::vector<std::string>{"quillhaven-launcher"});
}

TEST_F(SelfUpdateFlow, NotFlushedNotSwapped) {
    // A flush that fails stops the update before the swap, and the download is removed although
    // its content was fine.
    sys.failing = {"syncFile "};
    EXPECT_FALSE(updateWith(newLauncher, newLauncher));
    EXPECT_TRUE(sys.callsTo("rename ").empty());
    EXPECT_EQ(readText(exe), "launcher 2");
    EXPECT_EQ(listDir(tmp.path), std::vector<std::string>{"quillhaven-launcher"});
}

}  // namespace
