/*
 * Tests the launcher's user interface, from console lines and progress windows to error boxes,
 * line wrapping and the desktop's helper programs. The first tests hand the code a
 * RecordingDialogs instead of a desktop and compare its list of calls, in order, with what capture
 * reads back from standard output or standard error. The later ones use desktopDialogs() itself,
 * with PATH cut down to a temporary folder where shell scripts play the helpers. Those scripts
 * leave their arguments and input in files there, so a script has to be in place before the call
 * that starts it, and a file has to be finished before a test reads it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "launcher/platform/files.h"
#include "launcher/ui/dialogs.h"
#include "launcher/ui/ui.h"

#include "tests/unit/scoped_env.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

namespace {

// The type is 64-bit so that products such as 3 * MB have the width that fraction is tested with.
constexpr int64_t MB = 1 << 20;

// Runs body with fd redirected to an anonymous temporary file and returns
// what was written to it.
std::string capture(int fd, const std::function<void()>& body) {
    // Whatever the test framework has buffered belongs to the real stream.
    std::fflush(stdout);
    // Unlike a pipe, a file takes any amount of output without a reader, so body can't block on a
    // full buffer.
    std::FILE* sink = std::tmpfile();
    // The copy keeps the real stream open while fd points at the sink; without it there would be
    // nothing to put back.
    int saved = ::dup(fd);
    ::dup2(::fileno(sink), fd);
    // Nothing flushes stdout between body and the restoring dup2, so only what body has itself
    // pushed out to the descriptor is captured. Text left in a stdio buffer would turn up later on
    // the real stream.
    body();
    ::dup2(saved, fd);
    ::close(saved);
    std::string out;
    // The duplicated descriptor shares its file offset with sink, so after body's writes the
    // position is at the end of the text. Reading without the rewind would find nothing.
    std::rewind(sink);
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, sink)) out.append(buf, n);
    std::fclose(sink);
    return out;
}

// Records every dialog operation as one line of text.
class RecordingDialogs : public Dialogs {
public:
    // The handles append to this same list, so opening, updates and closing stand in one common
    // order.
    std::vector<std::string> calls;
    // By default the progress window opens and error boxes are confirmed. canNotice matters only
    // after canOpen is turned off, since a notice is asked for once the progress window has been
    // refused.
    bool canOpen = true;
    bool canNotice = false;
    bool boxConfirmed = true;

    // Holds a reference to the owner's list, so a handle must not outlive its RecordingDialogs.
    // The tests declare dialogs before progress, which destroys progress first.
    class RecordingHandle : public Handle {
    public:
        // kind is put before each recorded line and tells the two sorts of handle apart: "" gives
        // "close", "notice " gives "notice close".
        RecordingHandle(std::vector<std::string>& calls, std::string kind) : calls_(calls), kind_(std::move(kind)) {}
        void setText(std::string_view text) override { calls_.push_back(kind_ + "text " + std::string(text)); }
        void setValue(int percent) override { calls_.push_back(kind_ + "value " + std::to_string(percent)); }
        void close() override { calls_.push_back(kind_ + "close"); }

    private:
        std::vector<std::string>& calls_;
        std::string kind_;
    };

    Result<std::unique_ptr<Handle>> openProgress(std::string_view title) override {
        // Recorded before canOpen is looked at, so a refused attempt leaves its line too; the
        // fallback tests count on that.
        calls.push_back("open " + std::string(title));
        if (!canOpen) return fail("no display");
        return std::make_unique<RecordingHandle>(calls, "");
    }
    Result<std::unique_ptr<Handle>> openNotice(std::string_view title) override {
        calls.push_back("notice " + std::string(title));
        if (!canNotice) return fail("no display");
        return std::make_unique<RecordingHandle>(calls, "notice ");
    }
    Result<> showError(std::string_view title, std::string_view text) override {
        calls.push_back("error " + std::string(title) + ": " + std::string(text));
        // A failure here stands for a box that went away without being confirmed.
        if (!boxConfirmed) return fail("dismissed");
        return {};
    }
};

// Each progress line starts with a carriage return to overwrite the one before, and only done ==
// total adds the newline. Percent and megabytes are both cut, not rounded: 1,048,575 of 2,097,152
// bytes is 49.99...%, shown as 49%, and still 0 MB. A total of zero or less prints nothing.
TEST(UiConsole, WritesStatusAndProgressLines) {
    // In the INT64_MAX case, done * 100 wraps to -100 in 64 bits, and -100 divided by the total is
    // 0, hence 0%. The newline still comes, as done equals total. INT64_MAX / 2^20 gives
    // 8796093022207.
    struct Case {
        int64_t done, total;
        std::string out;
        Work work = Work::download;
    } cases[] = {
        {1'048'575, 2 * MB, "\rDownloading... 49% (0 of 2 MB)"},
        {2 * MB, 2 * MB, "\rDownloading... 100% (2 of 2 MB)\n"},
        {1, 1, "\rDownloading... 100% (0 of 0 MB)\n"},
        {0, 3 * MB, "\rDownloading... 0% (0 of 3 MB)"},
        {5'000'000, 0, ""},
        {5'000'000, -1, ""},
        // Far beyond any real download: wraps like 64-bit arithmetic, no overflow trap.
        {INT64_MAX, INT64_MAX, "\rDownloading... 0% (8796093022207 of 8796093022207 MB)\n"},
        {MB, 4 * MB, "\rWriting... 25% (1 of 4 MB)", Work::write},
        {3 * MB, 3 * MB, "\rChecking... 100% (3 of 3 MB)\n", Work::check},
    };
    for (const auto& c : cases) {
        Console sink;
        EXPECT_EQ(capture(STDOUT_FILENO, [&] { sink.fraction(c.done, c.total, c.work); }), c.out)
            << c.done << " of " << c.total;
    }
    Console sink;
    EXPECT_EQ(capture(STDOUT_FILENO, [&] { sink.status("Downloading Quillhaven 7..."); }),
              "Downloading Quillhaven 7...\n");
}

// Every fraction with a positive total becomes two calls, the value and then the text; totals of 0
// and -1 leave no trace in the list. Numbers are cut as on the console: 5,000,000 bytes are 4 MB,
// and MB + 1 of 3 MB is 33%.
TEST(UiWindow, SetsValueBeforeSizeText) {
    RecordingDialogs dialogs;
    auto progress = newWindow("Quillhaven 7", dialogs);
    // newWindow returns the sink by its base type, so the cast is how the test learns which kind
    // was chosen.
    ASSERT_NE(dynamic_cast<Window*>(progress.sink.get()), nullptr);
    progress.sink->status("Downloading Quillhaven 7...");
    progress.sink->fraction(5'000'000, 5'000'000, Work::download);
    progress.sink->fraction(1, 0, Work::download);
    progress.sink->fraction(1, -1, Work::download);
    progress.sink->fraction(MB + 1, 3 * MB, Work::download);
    progress.sink->fraction(2 * MB, 3 * MB, Work::write);
    progress.close();
    EXPECT_EQ(dialogs.calls, (std::vector<std::string>{
                                 "open Quillhaven 7",
                                 "text Downloading Quillhaven 7...",
                                 "value 100",
                                 "text Downloading... 4 of 4 MB",
                                 "value 33",
                                 "text Downloading... 1 of 3 MB",
                                 "value 66",
                                 "text Writing... 2 of 3 MB",
                                 "close",
                             }));
}

// With both the progress window and the notice refused, newWindow still has to return a working
// sink, the plain console. The recorded calls show the order of the attempts and that no handle
// was ever used.
TEST(UiWindow, FallsBackToConsoleWhenNoDialogOpens) {
    RecordingDialogs dialogs;
    dialogs.canOpen = false;
    auto progress = newWindow("Quillhaven 7", dialogs);
    ASSERT_NE(dynamic_cast<Console*>(progress.sink.get()), nullptr);
    // close runs inside the capture as well, which shows that it prints nothing of its own.
    std::string out = capture(STDOUT_FILENO, [&] {
        progress.sink->status("Downloading Quillhaven 7...");
        progress.sink->fraction(MB, MB, Work::download);
        progress.close();
    });
    EXPECT_EQ(out, "Downloading Quillhaven 7...\n\rDownloading... 100% (1 of 1 MB)\n");
    EXPECT_EQ(dialogs.calls, (std::vector<std::string>{"open Quillhaven 7", "notice Quillhaven 7"}));
}

// Here one sink feeds two places: a status goes to the console and to the notice, a fraction to
// the console alone. Half of one MB prints as 50% but 0 MB, because the megabytes are cut.
TEST(UiWindow, WithoutADialogANoticeShowsEachStatusBesideTheConsole) {
    RecordingDialogs dialogs;
    dialogs.canOpen = false;
    dialogs.canNotice = true;
    auto progress = newWindow("Quillhaven 7", dialogs);
    std::string out = capture(STDOUT_FILENO, [&] {
        progress.sink->status("Waiting for another launcher to finish...");
        progress.sink->status("Downloading Quillhaven 7...");
        progress.sink->fraction(MB / 2, MB, Work::download);
        progress.sink->fraction(MB, MB, Work::download);
        progress.close();
    });
    EXPECT_EQ(out, "Waiting for another launcher to finish...\nDownloading Quillhaven 7...\n"
                   "\rDownloading... 50% (0 of 1 MB)\rDownloading... 100% (1 of 1 MB)\n");
    // The notice has no bar: it shows what is happening, not how far it has come.
    EXPECT_EQ(dialogs.calls, (std::vector<std::string>{"open Quillhaven 7", "notice Quillhaven 7",
                                                       "notice text Waiting for another launcher to finish...",
                                                       "notice text Downloading Quillhaven 7...", "notice close"}));
}

// The box gets the error followed by advice chosen for a full disk. Standard error gets the error
// without the advice, and only when the box wasn't confirmed, so a message that may have gone
// unseen is still left somewhere.
TEST(UiComplain, BoxAddsAdviceWhileStandardErrorKeepsTheExactText) {
    // wrap puts its text in front of the system error's own, which reads "write /d/f: No space
    // left on device".
    const Error full = Error::wrap("Couldn't install Quillhaven 7:\n\n", Error::sys("write", "/d/f", ENOSPC));
    for (bool confirmed : {true, false}) {
        RecordingDialogs dialogs;
        dialogs.boxConfirmed = confirmed;
        std::string err = capture(STDERR_FILENO, [&] { complain(full, dialogs); });
        EXPECT_EQ(err, confirmed ? "" : "Couldn't install Quillhaven 7:\n\nwrite /d/f: No space left on device\n");
        EXPECT_EQ(dialogs.calls, std::vector<std::string>{
                                     "error Quillhaven: Couldn't install Quillhaven 7:\n\nwrite /d/f: No space left "
                                     "on device\n\nThere's no room left on the disk: free some space, then start "
                                     "Quillhaven again."});
    }
    // An error that didn't come from the system has no matching advice, so the box shows its text
    // unchanged.
    RecordingDialogs dialogs;
    complain(Error("There's no build of Quillhaven for linux yet."), dialogs);
    EXPECT_EQ(dialogs.calls,
              std::vector<std::string>{"error Quillhaven: There's no build of Quillhaven for linux yet."});
}

// The limit is 10 characters a line, and a newline already in the text starts the count again. In
// "one two three four" the break goes to the space after "two", and the remaining "three four"
// fits with exactly 10. A word longer than the limit is cut after its tenth character.
TEST(UiXmessage, WrapsLinesAtSpacesWithoutSplittingACharacter) {
    // These take two and four bytes in UTF-8. If bytes were counted, twelve of the first would
    // break after five characters instead of ten. The byte \xff is no valid UTF-8 and counts as
    // one character by itself.
    const std::string e = "\xc3\xa9", smiley = "\xf0\x9f\x98\x80";
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"fits in 10", "fits in 10"},
        {"one two three four", "one two\nthree four"},
        // A break that falls on a space takes the space.
        {"0123456789 next", "0123456789\nnext"},
        {"abcdefghijklmnop", "abcdefghij\nklmnop"},
        {"12345 7890\n\n12345 7890", "12345 7890\n\n12345 7890"},
        {"one two three\nfour five six", "one two\nthree\nfour five\nsix"},
        // Characters are counted, not bytes, and never split.
        {times(e, 5) + " " + times(e, 5) + " " + times(e, 3), times(e, 5) + "\n" + times(e, 5) + " " + times(e, 3)},
        {times(e, 12), times(e, 10) + "\n" + times(e, 2)},
        {times(smiley, 11), times(smiley, 10) + "\n" + smiley},
        {times("\xff", 11), times("\xff", 10) + "\n\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(wrapLines(c.in, 10), c.out) << c.in;
}

// The real toolkit against stand-in helper scripts, the only programs on PATH.
class UiHelpers : public ::testing::Test {
protected:
    // The scripts never connect to this display or bus. Both variables only have to be set,
    // because a helper isn't started without a display, nor kdialog's progress window without a
    // bus.
    void SetUp() override {
        path.emplace("PATH", dir.c_str());
        display.emplace("DISPLAY", ":99");
        bus.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    }
    // The icon is set for the whole process, so one left over would add an icon argument to the
    // helpers started by later tests.
    void TearDown() override { useWindowIcon(""); }

    // The stand-in finds the usual tools itself and works in the test's
    // folder; it ignores TERM, so that closing a dialog never cuts it short.
    void fakeHelper(const std::string& name, const std::string& body) {
        ASSERT_TRUE(writeFileAtomic(dir + "/" + name,
                                    "#!/bin/sh\ntrap '' TERM\nPATH=/usr/bin:/bin\ncd \"$(dirname \"$0\")\"\n" + body,
                                    kExecutablePermissions));
    }
    void fakeZenity(const std::string& body) { fakeHelper("zenity", body); }
    // A file that isn't there reads as "<missing>", so tests can wait for it or check that a
    // helper was never started.
    std::string read(const std::string& name) { return readFile(dir + "/" + name).value_or("<missing>"); }

    // Has to stay above dir, which is initialized from it. Members are destroyed in reverse order,
    // so the folder goes last.
    TempDir tmp;
    const std::string dir = tmp.path;
    std::optional<ScopedEnv> path, display, bus;
};

using UiZenity = UiHelpers;

// Follows the text protocol on zenity's standard input: a line starting with # sets the text, a
// bare number sets the percentage. Line breaks within a text become spaces, as each would
// otherwise begin a new command.
TEST_F(UiZenity, ProgressDialogGetsOneLinePerUpdate) {
    ASSERT_TRUE(writeFileAtomic(dir + "/icon.svg", "<svg/>", kFilePermissions));
    useWindowIcon(dir + "/icon.svg");
    // Ignoring TERM lets the stand-in finish copying its input after close;
    // it writes its arguments once it does, which the test waits for.
    fakeZenity("printf '%s\\n' \"$@\" > args.new\nmv args.new args\nexec cat > input\n");
    auto dlg = desktopDialogs().openProgress("Quillhaven 7");
    ASSERT_TRUE(dlg) << dlg.error().text();
    // Waits up to 10 seconds (200 times 50 ms). The script ignores TERM from its first command on,
    // so once args exists, close can no longer cut it short. The rename from args.new means that
    // args is never seen half written.
    for (int i = 0; i < 200 && read("args") == "<missing>"; ++i) ::usleep(50'000);
    (*dlg)->setText("first\nsecond\r");
    // zenity decodes backslash escapes in these lines: each backslash is sent doubled.
    (*dlg)->setText("1.0\\n<i>x\t&amp;\\\\");
    (*dlg)->setValue(42);
    (*dlg)->close();
    (*dlg)->close();
    EXPECT_EQ(read("args"), "--progress\n--no-cancel\n--width=420\n--title=Quillhaven 7\n--window-icon=" + dir +
                                "/icon.svg\n");
    // Read without waiting, which relies on close returning only after the script has ended. One
    // backslash arrives as two and two arrive as four, while the tab and the markup pass
    // unchanged; the second close adds nothing.
    EXPECT_EQ(read("input"), "#first second \n#1.0\\\\n<i>x\t&amp;\\\\\\\\\n42\n");
}

// The script never reads its input and is gone after 0.6 seconds; the test sleeps 0.9, so every
// setText writes to a pipe without a reader. There is nothing to compare at the end: getting there
// is the result.
TEST_F(UiZenity, UpdatesToAVanishedDialogAreHarmless) {
    // Outlives the start-up check, then goes away as a closed window would.
    fakeZenity("sleep 0.6\n");
    auto dlg = desktopDialogs().openProgress("Quillhaven 7");
    ASSERT_TRUE(dlg) << dlg.error().text();
    ::usleep(900'000);
    // SIGPIPE keeps its default action in this process: a write that raised
    // it would end the test run.
    for (int i = 0; i < 3; ++i) (*dlg)->setText("still here");
    (*dlg)->close();
}

TEST_F(UiZenity, OpeningFailsWithoutDisplayOrAnyHelper) {
    fakeZenity("exit 0\n");
    {
        // With neither X nor Wayland announced, both calls fail although a zenity that would
        // succeed is on PATH.
        ScopedEnv noX("DISPLAY", nullptr), noWayland("WAYLAND_DISPLAY", nullptr);
        EXPECT_FALSE(desktopDialogs().openProgress("t"));
        EXPECT_FALSE(desktopDialogs().showError("t", "x"));
    }
    {
        ScopedEnv noX("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", "wayland-0");
        EXPECT_TRUE(desktopDialogs().showError("t", "x"));
    }
    // A zenity that cannot reach its display ends at once.
    fakeZenity("exit 1\n");
    EXPECT_FALSE(desktopDialogs().openProgress("t"));
    // From here PATH holds no helper at all, which has to end in an error too.
    ASSERT_TRUE(removeFile(dir + "/zenity"));
    EXPECT_FALSE(desktopDialogs().openProgress("t"));
    EXPECT_FALSE(desktopDialogs().showError("t", "x"));
}

TEST_F(UiZenity, ErrorBoxCountsOnlyAConfirmation) {
    // This icon file doesn't exist, and the arguments expected below have no --window-icon: a
    // missing icon is left out.
    useWindowIcon(dir + "/not-installed.svg");
    fakeZenity("printf '%s\\n' \"$@\" > args\nexit \"$(cat status)\"\n");
    ASSERT_TRUE(writeFileAtomic(dir + "/status", "0", kFilePermissions));
    // --no-markup shows the text as it is: nothing is escaped.
    EXPECT_TRUE(desktopDialogs().showError("Quillhaven", "<b>line one</b>\n\nline two \\n"));
    EXPECT_EQ(read("args"), "--error\n--no-markup\n--title=Quillhaven\n--text=<b>line one</b>\n\nline two \\n\n");
    ASSERT_TRUE(writeFileAtomic(dir + "/status", "1", kFilePermissions));
    EXPECT_FALSE(desktopDialogs().showError("Quillhaven", "x"));
}

using UiXmessageNotice = UiHelpers;

// Each new text gets a window of its own, and the one before it is ended. The script files its
// input under its process id and then turns into sleep by exec, which keeps that id, so the ids in
// pids are those of the processes to be ended.
TEST_F(UiXmessageNotice, ShowsTheLatestTextAndEndsWithClose) {
    // Ends only when it is ended, as the real one does.
    ASSERT_TRUE(writeFileAtomic(dir + "/xmessage",
                                "#!/bin/sh\nPATH=/usr/bin:/bin\ncd \"$(dirname \"$0\")\"\n"
                                "printf '%s\\n' \"$@\" > args\ncat > input\nmv input \"input-$$\"\n"
                                "echo $$ >> pids\nexec sleep 60\n",
                                kExecutablePermissions));
    // Only lines with their newline count, so "12\n3" gives just 12. The "<missing>" of an absent
    // file has no newline and gives an empty list.
    auto pids = [&] {
        std::vector<pid_t> out;
        std::string text = read("pids");
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            out.push_back(std::stoi(text.substr(at, end - at)));
        return out;
    };
    // Polls for up to 10 seconds (400 times 25 ms). The final comparison is exact, so a window too
    // many fails as well as one too few.
    auto waitForWindows = [&](size_t n) {
        for (int i = 0; i < 400 && pids().size() < n; ++i) ::usleep(25'000);
        ASSERT_EQ(pids().size(), n);
    };
    auto notice = desktopDialogs().openNotice("Quillhaven 7");
    ASSERT_TRUE(notice) << notice.error().text();
    (*notice)->setValue(10);
    // Neither opening the notice nor setting a value starts xmessage; the first text does.
    EXPECT_EQ(read("args"), "<missing>");
    (*notice)->setText("Updating the launcher...");
    // Needed before the next setText, which ends this window: a script ended too early would have
    // recorded neither its input nor its id.
    waitForWindows(1);
    (*notice)->setText("Downloading Quillhaven 7...");
    waitForWindows(2);
    (*notice)->close();
    (*notice)->close();
    const std::vector<pid_t> shown = pids();
    for (pid_t pid : shown) {
        // Ended and waited for: not even a zombie is left.
        errno = 0;
        EXPECT_EQ(::kill(pid, 0), -1) << pid;
        EXPECT_EQ(errno, ESRCH) << pid;
    }
    // The empty line after -buttons is an empty argument, which leaves the window without a
    // button. The text comes over standard input, as "-file -" asks.
    EXPECT_EQ(read("args"), "-title\nQuillhaven 7\n-buttons\n\n-center\n-file\n-\n");
    EXPECT_EQ(read("input-" + std::to_string(shown[0])), "Updating the launcher...\n\nThis window closes by itself.");
    EXPECT_EQ(read("input-" + std::to_string(shown[1])),
              "Downloading Quillhaven 7...\n\nThis window closes by itself.");
    ScopedEnv noX("DISPLAY", nullptr), noWayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_FALSE(desktopDialogs().openNotice("t"));
}

// Without zenity: kdialog, whose progress window is driven with dbus-send.
class UiKdialog : public UiHelpers {
protected:
    void SetUp() override {
        UiHelpers::SetUp();
        // The printed line is the reference by which the launcher addresses the window over the
        // bus. The file window stands for the open window: dbus-send deletes it on the third ping.
        // Other calls exit with the number in bus-status, or 0 while that file doesn't exist.
        fakeHelper("kdialog", "printf '%s\\n' \"$@\" > kdialog-args\necho 'org.kde.kdialog-77 /ProgressDialog'\n"
                              "touch window\n");
        // The closed window's helper answers two more pings, then leaves the bus.
        fakeHelper("dbus-send", "echo \"$*\" >> calls\n"
                                "case \"$*\" in *Peer.Ping)\n"
                                "  echo >> pings\n"
                                "  [ \"$(wc -l < pings)\" -lt 3 ] && exit 0\n"
                                "  rm -f window; exit 1;;\n"
                                "esac\n"
                                "exit \"$(cat bus-status 2>/dev/null || echo 0)\"\n");
    }
};

// Repeating the current value or text sends nothing, and neither does an update after close, so
// eight requests to the dialog leave only one text, one value and one close in the log. close then
// pings until a ping fails, here the third.
TEST_F(UiKdialog, ProgressGoesOverTheSessionBus) {
    ASSERT_TRUE(writeFileAtomic(dir + "/icon.svg", "<svg/>", kFilePermissions));
    useWindowIcon(dir + "/icon.svg");
    auto dlg = desktopDialogs().openProgress("Quillhaven 7");
    ASSERT_TRUE(dlg) << dlg.error().text();
    (*dlg)->setText("Downloading <b>7</b> & \\n...");
    (*dlg)->setValue(3);
    (*dlg)->setValue(3);
    (*dlg)->setText("Downloading <b>7</b> & \\n...");
    (*dlg)->close();
    (*dlg)->setValue(4);
    EXPECT_EQ(read("kdialog-args"),
              "--icon\n" + dir + "/icon.svg\n--title\nQuillhaven 7\n--progressbar\n\n100\n");
    // Every call goes to the service and object that the kdialog script printed. The label is rich
    // text, so <, > and & are escaped, and a backslash is sent as &#92;.
    const std::string call = "--session --print-reply --dest=org.kde.kdialog-77 /ProgressDialog ";
    EXPECT_EQ(read("calls"),
              call + "org.kde.kdialog.ProgressDialog.showCancelButton boolean:false\n" +
                  call +
                  "org.kde.kdialog.ProgressDialog.setLabelText string:<qt><p style=\"white-space:pre-wrap\">"
                  "Downloading &lt;b&gt;7&lt;/b&gt; &amp; &#92;n...</p></qt>\n" +
                  call +
                  "org.freedesktop.DBus.Properties.Set string:org.kde.kdialog.ProgressDialog string:value "
                  "variant:int32:3\n" +
                  call + "org.kde.kdialog.ProgressDialog.close\n" + call + "org.freedesktop.DBus.Peer.Ping\n" + call +
                  "org.freedesktop.DBus.Peer.Ping\n" + call + "org.freedesktop.DBus.Peer.Ping\n");
    // Closing returns once the window is gone: the game never starts beneath it.
    EXPECT_EQ(read("window"), "<missing>");
}

TEST_F(UiKdialog, NoProgressWindowWithoutABusThatAnswers) {
    {
        // Without an address, a bus might still be found through the runtime folder; this one
        // holds none. kdialog isn't even started, as its missing argument file shows.
        ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr), noRuntime("XDG_RUNTIME_DIR", dir.c_str());
        EXPECT_FALSE(desktopDialogs().openProgress("t"));
        EXPECT_EQ(read("kdialog-args"), "<missing>");
    }
    // Now kdialog starts and prints its reference, but the first call to the window fails, and the
    // opening fails with it.
    ASSERT_TRUE(writeFileAtomic(dir + "/bus-status", "1", kFilePermissions));
    EXPECT_FALSE(desktopDialogs().openProgress("t"));
    // kdialog printing no window reference is no window either.
    fakeHelper("kdialog", "exit 1\n");
    EXPECT_FALSE(desktopDialogs().openProgress("t"));
}

// The fixture's kdialog would work, so its missing argument file proves that it was never tried: a
// zenity that is there but fails ends the search.
TEST_F(UiKdialog, OnlyAMissingZenityHandsOverToKdialog) {
    // A zenity that can't show its window means no helper can.
    fakeZenity("exit 1\n");
    EXPECT_FALSE(desktopDialogs().openProgress("t"));
    EXPECT_FALSE(desktopDialogs().showError("t", "x"));
    EXPECT_EQ(read("kdialog-args"), "<missing>");
}

TEST_F(UiKdialog, ErrorBoxFallsBackToKdialogThenXmessage) {
    fakeHelper("kdialog", "printf '%s\\n' \"$@\" > kdialog-args\nexit \"$(cat status)\"\n");
    ASSERT_TRUE(writeFileAtomic(dir + "/status", "0", kFilePermissions));
    const std::string text = "Couldn't install Quillhaven 1.0\\n<i>x:\n\nbroken & gone";
    EXPECT_TRUE(desktopDialogs().showError("Quillhaven", text));
    // kdialog gets the text as rich text with its special characters escaped. The pre-wrap style
    // keeps the line breaks, which HTML would otherwise fold into spaces.
    EXPECT_EQ(read("kdialog-args"), "--title\nQuillhaven\n--error\n<qt><p style=\"white-space:pre-wrap\">"
                                    "Couldn't install Quillhaven 1.0&#92;n&lt;i&gt;x:\n\nbroken &amp; gone</p></qt>\n");
    ASSERT_TRUE(writeFileAtomic(dir + "/status", "1", kFilePermissions));
    EXPECT_FALSE(desktopDialogs().showError("Quillhaven", text));

    ASSERT_TRUE(removeFile(dir + "/kdialog"));
    fakeHelper("xmessage", "printf '%s\\n' \"$@\" > xmessage-args\ncat > xmessage-input\nexit \"$(cat status)\"\n");
    ASSERT_TRUE(writeFileAtomic(dir + "/status", "0", kFilePermissions));
    EXPECT_TRUE(desktopDialogs().showError("Quillhaven", text));
    // xmessage exits with the number given after a button's name, so OK:0 makes OK the
    // confirmation. The text goes in over standard input, unescaped.
    EXPECT_EQ(read("xmessage-args"), "-title\nQuillhaven\n-buttons\nOK:0\n-default\nOK\n-center\n-file\n-\n");
    EXPECT_EQ(read("xmessage-input"), text);
    // xmessage would cut off what doesn't fit the screen: long lines are broken.
    EXPECT_TRUE(desktopDialogs().showError(
        "Quillhaven",
        "Couldn't get the current version from the update server, and the game isn't installed yet.\n\n"
        "Check that this computer is connected to the internet; if it is, the update server may be down, so try "
        "again later."));
    // The first line ends at 69 characters because " isn't" would make it 75. The blank line
    // between the paragraphs stays.
    EXPECT_EQ(read("xmessage-input"),
              "Couldn't get the current version from the update server, and the game\n"
              "isn't installed yet.\n\n"
              "Check that this computer is connected to the internet; if it is, the\n"
              "update server may be down, so try again later.");
    // Closed through the window manager: no confirmation.
    ASSERT_TRUE(writeFileAtomic(dir + "/status", "1", kFilePermissions));
    EXPECT_FALSE(desktopDialogs().showError("Quillhaven", text));
}

}  // namespace
