/*
 * Tests the quoting of shortcut text, the making of shortcuts for Linux and Windows, the copying
 * of the launcher into its folder, and setUp, which joins these and starts the copy. Desktop and
 * Windows argument quoting are checked both against exact text and by readers written here that
 * undo them. The file tests work on real files in a TempDir, while RecordingSystem notes calls
 * such as renames and starts and can be told to fail them. The fixtures build on one another:
 * PowerShell extends Shortcuts, and SetUpFlow extends SelfInstall.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "launcher/base/text.h"
#include "launcher/platform/files.h"
#include "launcher/platform/log.h"
#include "launcher/self/selfupdate.h"
#include "launcher/self/setup.h"
#include "launcher/self/shortcuts.h"

// POSIX leaves this declaration to the program. runProgram hands it to the child, which then sees
// the same variables as the test.
extern char** environ;

#include "tests/unit/file_helpers.h"
#include "tests/unit/recording_system.h"
#include "tests/unit/scoped_env.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

namespace {

// ---- Desktop entry quoting ------------------------------------------------

// Reads a quoted Exec field back the way a desktop environment does: string
// escapes first, then the argument quoting, then the field codes.
std::string unquoteExecField(std::string_view field) {
    // First pass, the string escapes. Four backslashes in the file become two here, and the second
    // pass makes one of them.
    std::string unescaped;
    for (size_t i = 0; i < field.size(); ++i) {
        EXPECT_TRUE(field[i] != '\n' && field[i] != '\t' && field[i] != '\r') << "raw control in " << field;
        // A backslash at the very end has nothing to escape and is kept as it stands.
        if (field[i] != '\\' || i + 1 == field.size()) {
            unescaped += field[i];
            continue;
        }
        switch (field[++i]) {
        case 'n': unescaped += '\n'; break;
        case 't': unescaped += '\t'; break;
        case 'r': unescaped += '\r'; break;
        case 's': unescaped += ' '; break;
        // Drops the backslash and keeps the character, which is how a doubled backslash becomes a
        // single one.
        default: unescaped += field[i];
        }
    }
    EXPECT_TRUE(unescaped.size() >= 2 && unescaped.front() == '"' && unescaped.back() == '"') << unescaped;
    std::string arg;
    // Runs between the outer quotes. With fewer than two characters the condition fails at once,
    // so a field that failed the check above is not read past its end.
    for (size_t i = 1; i + 1 < unescaped.size(); ++i) {
        char c = unescaped[i];
        if (c == '\\') {
            // The index stays in range because the loop stops before the last character, so there
            // is one more to read.
            c = unescaped[++i];
            EXPECT_TRUE(c == '"' || c == '`' || c == '$' || c == '\\') << "stray escape in " << unescaped;
        } else {
            EXPECT_TRUE(c != '"' && c != '`' && c != '$') << "reserved character unescaped in " << unescaped;
        }
        arg += c;
    }
    std::string out;
    for (size_t i = 0; i < arg.size(); ++i) {
        if (arg[i] == '%') {
            EXPECT_TRUE(i + 1 < arg.size() && arg[i + 1] == '%') << "field code in " << arg;
            // Skips the second percent sign, so "100%%" gives "100%".
            ++i;
        }
        out += arg[i];
    }
    return out;
}

// Two layers of escaping add up here. A backslash is doubled for the argument and each of those
// again for the string, which makes four. A double quote gets one backslash for the argument, and
// that one is doubled, which makes two and the quote. A percent sign is simply doubled. Line
// breaks and tabs need the string escape alone.
TEST(DesktopQuote, EscapesEachSpecialCharacter) {
    struct Case { std::string in, out; } cases[] = {
        {"", R"("")"},
        {"/opt/quillhaven/quillhaven-launcher", R"("/opt/quillhaven/quillhaven-launcher")"},
        {"/home/ana/My Games/launcher", R"("/home/ana/My Games/launcher")"},
        {R"(a\b)", R"("a\\\\b")"},
        {R"(a"b)", R"("a\\"b")"},
        {"a`b", R"("a\\`b")"},
        {"$HOME", R"("\\$HOME")"},
        {"100%", R"("100%%")"},
        {R"(\"`$%)", R"("\\\\\\"\\`\\$%%")"},
        {"%%$$", R"("%%%%\\$\\$")"},
        {"Caf\xc3\xa9 \xe2\x9c\x93 'x' ;&|", "\"Caf\xc3\xa9 \xe2\x9c\x93 'x' ;&|\""},
        // A line break would end the value and start a key of its own.
        {"x\nExec=/bin/false", R"("x\nExec=/bin/false")"},
        {"\ta\r\n\\", R"("\ta\r\n\\\\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktopQuote(c.in), c.out) << c.in;
        // Reading the result back guards against a mistake in the expected text itself.
        EXPECT_EQ(unquoteExecField(desktopQuote(c.in)), c.in);
    }
}

// The whole text is compared, so the order of the keys and the final newline count too.
TEST(DesktopEntry, ExactText) {
    EXPECT_EQ(desktopEntry("/home/ana/.local/share/quillhaven/quillhaven-launcher",
                           "/home/ana/.local/share/quillhaven/quillhaven.svg", {}),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quillhaven\n"
              "Comment=Keeps Quillhaven up to date and starts it\n"
              "Exec=\"/home/ana/.local/share/quillhaven/quillhaven-launcher\"\n"
              "Icon=/home/ana/.local/share/quillhaven/quillhaven.svg\n"
              "Terminal=false\n"
              "Categories=Game;RolePlaying;\n");
    // An empty icon path leaves the Icon line out altogether, and each argument becomes a quoted
    // field of its own after the program.
    EXPECT_EQ(desktopEntry("/games/Quill Haven/quillhaven-launcher", "", {"--dir=/games/Quill Haven"}),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quillhaven\n"
              "Comment=Keeps Quillhaven up to date and starts it\n"
              "Exec=\"/games/Quill Haven/quillhaven-launcher\" \"--dir=/games/Quill Haven\"\n"
              "Terminal=false\n"
              "Categories=Game;RolePlaying;\n");
    // The Icon key takes no quoting, only the string escapes.
    EXPECT_NE(desktopEntry("/l", "/a b/100%.svg", {}).find("\nIcon=/a b/100%.svg\n"), std::string::npos);
    // The space at the start is written as \s, while the one inside "/a b" above stays plain. The
    // line break turns into \n, so the second "Icon=" remains part of the value and doesn't become
    // a key.
    EXPECT_NE(desktopEntry("/l", " x\nIcon=/evil\t\\.svg", {}).find("\nIcon=\\sx\\nIcon=/evil\\t\\\\.svg\n"),
              std::string::npos);
}

// ---- Windows quoting --------------------------------------------------------

// The argument splitting of CommandLineToArgvW, for everything after the
// program name.
std::vector<std::string> splitWindowsCommandLine(std::string_view s) {
    // Each turn of the outer loop skips blanks and then collects one argument. Blanks at the end
    // of the line add no empty argument, while a pair of quotes with nothing between them does,
    // because the inner loop is entered at the first quote.
    std::vector<std::string> args;
    size_t i = 0;
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == s.size()) return args;
        std::string arg;
        bool quoted = false;
        while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
            // Backslashes are special just in front of a double quote. There each pair gives one
            // backslash, and an odd one left over makes the quote literal: three and a quote give
            // one backslash and a quote. Anywhere else the run is kept as it is.
            if (s[i] == '\\') {
                size_t n = 0;
                while (i < s.size() && s[i] == '\\') ++n, ++i;
                if (i < s.size() && s[i] == '"') {
                    arg.append(n / 2, '\\');
                    // After an even run the quote is not consumed here, so the next turn sees it
                    // and opens or closes the quoted part.
                    if (n % 2) arg += '"', ++i;
                } else {
                    arg.append(n, '\\');
                }
            } else if (s[i] == '"') {
                // Two quotes in a row inside a quoted part stand for one literal quote, and the
                // part stays open. The first is passed here and the second by the step below.
                if (quoted && i + 1 < s.size() && s[i + 1] == '"') arg += '"', ++i;
                else quoted = !quoted;
                ++i;
            } else {
                arg += s[i++];
            }
        }
        args.push_back(arg);
    }
}

TEST(WinQuote, QuotesOnlyWhatNeedsIt) {
    struct Case { std::string in, out; } cases[] = {
        {"plain", "plain"},
        {R"(C:\Users\ana\Quillhaven)", R"(C:\Users\ana\Quillhaven)"},
        {R"(trailing\)", R"(trailing\)"},
        {"", R"("")"},
        {"a b", R"("a b")"},
        {"a\tb", "\"a\tb\""},
        {R"(C:\My Games\)", R"("C:\My Games\\")"},
        {R"(C:\a b\\)", R"("C:\a b\\\\")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(a\b "c")", R"("a\b \"c\"")"},
        {"\"", R"("\"")"},
        {"caf\xc3\xa9 \xf0\x9f\x8e\xae", "\"caf\xc3\xa9 \xf0\x9f\x8e\xae\""},
        {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
        {"bad\xff", "bad\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(winQuote(c.in), c.out) << c.in;
}

// The texts combine blanks, quotes and backslashes at the end, where a wrong count would swallow
// the closing quote.
TEST(WinQuote, RoundTripsThroughCommandLineParsing) {
    const std::vector<std::string> texts = {
        "", "plain", "a b", "\t", R"(C:\Program Files\Quillhaven\)", R"(--dir=C:\Users\O'Neil\Quill Data)",
        R"(a\\\"b)", R"(\\server\share\dir with space\\)", R"("quoted")", R"(x"y z"\)", "\\", "\\ \\",
        "\xc3\xa9t\xc3\xa9 \"\\", "--dir=\xe4\xb8\xad\xe6\x96\x87 \xe8\xb7\xaf\xe5\xbe\x84",
    };
    std::string line;
    for (const auto& t : texts) {
        // Each text has to come back as exactly one argument, unchanged.
        EXPECT_EQ(splitWindowsCommandLine(winQuote(t)), std::vector<std::string>{t}) << t;
        // The line is empty just for the first text: even "" adds two quotes to it, so the next
        // one gets its separating space.
        line += (line.empty() ? "" : " ") + winQuote(t);
    }
    // Parsed together, an argument whose closing quote was lost would run into its neighbour,
    // which parsing them one at a time can't show.
    EXPECT_EQ(splitWindowsCommandLine(line), texts);
}

// Inside PowerShell's single quotes nothing is expanded, so $, backticks and double quotes stay as
// they are. Two single quotes give six: each doubled, plus the outer pair. A typographic single
// quote is doubled with its own kind, and the typographic double quotes are left alone.
TEST(PsQuote, DoublesSingleQuotesOnly) {
    struct Case { std::string in, out; } cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {R"(C:\Users\O'Neil\Quill Data)", R"('C:\Users\O''Neil\Quill Data')"},
        {"''", "''''''"},
        {R"($env:x "`n" ;)", R"('$env:x "`n" ;')"},
        // PowerShell closes a literal at typographic single quotes too.
        {"O\u2019Neil \u2018a\u2019 \u201aq\u201b", "'O\u2019\u2019Neil \u2018\u2018a\u2019\u2019 \u201a\u201aq\u201b\u201b'"},
        {"\u201c\u201d", "'\u201c\u201d'"},
    };
    for (const auto& c : cases) EXPECT_EQ(psQuote(c.in), c.out) << c.in;
}

// The arguments go through two quotings, first as a Windows command line and then as a PowerShell
// literal. The space in "Quill Data" brings double quotes and doubles the last backslash; after
// that the apostrophe in O'Neil is doubled. The target and the folder get the PowerShell quoting
// alone, since they are not command lines.
TEST(WindowsShortcutScript, ExactText) {
    const std::string script =
        windowsShortcutScript(R"(C:\Users\O'Neil\AppData\Quillhaven\QuillhavenLauncher.exe)",
                              R"(C:\Users\O'Neil\AppData\Quillhaven)", {R"(--dir=C:\Users\O'Neil\Quill Data\)"});
    EXPECT_EQ(script,
              "$ErrorActionPreference = 'Stop'\r\n"
              "$shell = New-Object -ComObject WScript.Shell\r\n"
              "foreach ($folder in @([Environment]::GetFolderPath('Programs'), "
              "[Environment]::GetFolderPath('Desktop'))) {\r\n"
              "  $s = $shell.CreateShortcut((Join-Path $folder 'Quillhaven.lnk'))\r\n"
              "  $s.TargetPath = 'C:\\Users\\O''Neil\\AppData\\Quillhaven\\QuillhavenLauncher.exe'\r\n"
              "  $s.Arguments = '\"--dir=C:\\Users\\O''Neil\\Quill Data\\\\\"'\r\n"
              "  $s.WorkingDirectory = 'C:\\Users\\O''Neil\\AppData\\Quillhaven'\r\n"
              "  $s.Description = 'Keeps Quillhaven up to date and starts it'\r\n"
              "  $s.Save()\r\n"
              "}");

    // Without arguments the property is still set, to an empty literal. The line breaks in the
    // searched text make sure a whole line matches.
    const std::string noArgs = windowsShortcutScript(R"(C:\q\QuillhavenLauncher.exe)", R"(C:\q)", {});
    EXPECT_NE(noArgs.find("\r\n  $s.Arguments = ''\r\n"), std::string::npos);
    // Arguments are quoted one by one and joined by a space, so "a b" gets quotes and c gets none.
    const std::string twoArgs = windowsShortcutScript("l", "d", {"a b", "c"});
    EXPECT_NE(twoArgs.find("\r\n  $s.Arguments = '\"a b\" c'\r\n"), std::string::npos);
}

// ---- Linux shortcuts ----------------------------------------------------------

TEST(IconSvg, IsTheWholeDocument) {
    std::string_view svg = iconSvg();
    EXPECT_TRUE(svg.starts_with("<svg")) << svg.substr(0, 40);
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
    // The view must cover the document alone, so a terminating NUL counted into its length would
    // show here.
    EXPECT_EQ(svg.find('\0'), std::string_view::npos);
    EXPECT_NE(svg.find(R"(viewBox="0 0 512 512")"), std::string_view::npos);
    EXPECT_EQ(svg.find("<text"), std::string_view::npos);
    EXPECT_EQ(svg.find("<metadata"), std::string_view::npos);
}

// An empty variable counts as unset, and XDG_DATA_HOME wins over HOME. A relative value is used as
// given, and with neither variable the result is relative to the working folder.
TEST(ApplicationsDir, FollowsXdgThenHome) {
    struct Case { std::optional<std::string> xdg, home; std::string want; } cases[] = {
        {"/x/data", "/home/ana", "/x/data/applications"},
        {"/x/data", std::nullopt, "/x/data/applications"},
        {"rel/data", "/home/ana", "rel/data/applications"},
        {"", "/home/ana", "/home/ana/.local/share/applications"},
        {std::nullopt, "/home/ana", "/home/ana/.local/share/applications"},
        {std::nullopt, std::nullopt, ".local/share/applications"},
        {"", "", ".local/share/applications"},
    };
    for (const auto& c : cases) {
        RecordingSystem sys;
        // The variables are given through the RecordingSystem here; the Shortcuts tests below set
        // them in the process's own environment.
        sys.variables = {{"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
        EXPECT_EQ(applicationsDir(sys), c.want) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

// Gives each test an empty data folder and the paths it expects. The launcher is never created, as
// its path is merely written into the entry. entryPath holds good while XDG_DATA_HOME points at
// tmp / "xdg", which a test has to arrange for itself. tmp is declared first because the other
// paths are built from it as the members are initialised in order.
class Shortcuts : public ::testing::Test {
protected:
    TempDir tmp;
    std::string data = tmp / "data";
    std::string launcher = tmp / "data/quillhaven-launcher";
    std::string entryPath = tmp / "xdg/applications/quillhaven.desktop";
    RecordingSystem sys;
    void SetUp() override { ASSERT_TRUE(makeDirs(data)); }
};

TEST_F(Shortcuts, LinuxWritesIconAndEntry) {
    // Set to a folder that doesn't exist yet, so making the shortcut has to create both xdg and
    // applications.
    ScopedEnv xdg("XDG_DATA_HOME", tmp / "xdg");
    const std::vector<std::string> args = {"--dir=" + data};
    writeText(data + "/quillhaven.svg", "an older, longer icon that must not leave a tail behind");

    ASSERT_TRUE(makeShortcuts(sys, "linux", launcher, data, args));

    // Comparing the whole file catches old text left behind the new: the icon must be replaced,
    // not written over from the start.
    EXPECT_EQ(readText(data + "/quillhaven.svg"), iconSvg());
    EXPECT_EQ(modeOf(data + "/quillhaven.svg"), 0644u);
    EXPECT_EQ(readText(entryPath), desktopEntry(launcher, data + "/quillhaven.svg", args));
    EXPECT_EQ(modeOf(entryPath), 0644u);
    EXPECT_EQ(modeOf(tmp / "xdg/applications"), 0755u);
}

// What a power cut left of an earlier entry's write goes with the next
// one; the player's own files there stay.
TEST_F(Shortcuts, LinuxClearsWhatACutWriteOfTheEntryLeft) {
    ScopedEnv xdg("XDG_DATA_HOME", tmp / "xdg");
    const std::string apps = tmp / "xdg/applications";
    // The name ending in digits is removed and the one ending in "x" stays, so sharing the prefix
    // alone is not enough to be cleared away.
    for (const char* name : {".quillhaven.desktop-123", ".quillhaven.desktop-x", "other.desktop"})
        writeText(apps + "/" + name, "[Desktop");
    ASSERT_TRUE(makeShortcuts(sys, "linux", launcher, data, {}));
    EXPECT_EQ(listDir(apps), (std::vector<std::string>{".quillhaven.desktop-x", "other.desktop", "quillhaven.desktop"}));
    // The icon's folder is listed too, to show that writing the icon leaves no temporary file
    // there.
    EXPECT_EQ(listDir(data), std::vector<std::string>{"quillhaven.svg"});
}

TEST_F(Shortcuts, LinuxEntryWithoutIconWhenTheIconCantBeWritten) {
    ScopedEnv xdg("XDG_DATA_HOME", tmp / "xdg");
    // The icon goes into the data folder, so a missing one makes that write fail. The shortcut is
    // still made and counts as a success, just without an Icon line.
    std::string missing = tmp / "no-such-folder";
    ASSERT_TRUE(makeShortcuts(sys, "linux", launcher, missing, {}));
    EXPECT_EQ(readText(entryPath), desktopEntry(launcher, "", {}));
}

TEST_F(Shortcuts, LinuxReportsTheApplicationsFolderError) {
    // A plain file where a folder is needed makes mkdir fail with ENOTDIR, whoever runs the test.
    // Taking away permissions would not stop root.
    writeText(tmp / "xdg", "a file where the folder should be");
    ScopedEnv xdg("XDG_DATA_HOME", tmp / "xdg");
    auto made = makeShortcuts(sys, "linux", launcher, data, {});
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is(std::errc::not_a_directory)) << made.error().text();
    EXPECT_EQ(made.error().text().rfind("mkdir ", 0), 0u) << made.error().text();
    // The icon is written before the applications folder is made, so it is there although the call
    // failed.
    EXPECT_EQ(readText(data + "/quillhaven.svg"), iconSvg());
}

TEST_F(Shortcuts, LinuxRefusesWhatAnEntryCantHoldAndWritesNothing) {
    ScopedEnv xdg("XDG_DATA_HOME", tmp / "xdg");
    struct Case { std::string launcher, dir, arg, error; } cases[] = {
        {tmp / "caf\xe9/l", data, "", "the desktop entry can't hold \"" + tmp.path + "/caf\\xe9/l\": not UTF-8"},
        {launcher, tmp / "a\x01", "", "the desktop entry can't hold \"" + tmp.path + "/a\\x01/quillhaven.svg\": a control character"},
        {launcher, data, "--dir=\x7f", "the desktop entry can't hold \"--dir=\\x7f\": a control character"},
        {launcher, data, "--dir=\xc2\x85", "the desktop entry can't hold \"--dir=\\u0085\": a control character"},
    };
    for (const auto& c : cases) {
        // An empty arg in a case stands for no arguments, not for one empty argument.
        auto made = makeShortcuts(sys, "linux", c.launcher, c.dir, c.arg.empty() ? std::vector<std::string>{}
                                                                           : std::vector<std::string>{c.arg});
        ASSERT_FALSE(made) << c.error;
        EXPECT_EQ(made.error().text(), c.error);
        // Neither file may exist, so all the values have to be checked before the first write. A
        // failure of the applications folder, tested above, comes later and does leave the icon.
        EXPECT_FALSE(::access(entryPath.c_str(), F_OK) == 0) << c.error;
        EXPECT_FALSE(::access((data + "/quillhaven.svg").c_str(), F_OK) == 0) << c.error;
    }
}

TEST_F(Shortcuts, LinuxReportsTheEntryWriteError) {
    ASSERT_TRUE(makeDirs(entryPath));  // a folder in the entry's place
    ScopedEnv xdg("XDG_DATA_HOME", tmp / "xdg");
    auto made = makeShortcuts(sys, "linux", launcher, data, {});
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is(std::errc::is_a_directory)) << made.error().text();
}

TEST_F(Shortcuts, LinuxWithoutXdgOrHomeWritesBelowTheWorkingFolder) {
    // With both variables gone the applications path is relative, so the test has to move into the
    // temporary folder to keep the entry from landing wherever it was started.
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt), home("HOME", std::nullopt);
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(::chdir(tmp.path.c_str()), 0);
    auto made = makeShortcuts(sys, "linux", launcher, data, {});
    // Goes back before the result is checked. A failed ASSERT returns at once and would leave the
    // whole process, later tests included, in a folder that belongs to this test.
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(readText(tmp / ".local/share/applications/quillhaven.desktop"),
              desktopEntry(launcher, data + "/quillhaven.svg", {}));
}

TEST_F(Shortcuts, OtherSystemsWriteNothing) {
    ScopedEnv xdg("XDG_DATA_HOME", tmp / "xdg");
    // The name has to match exactly, so even "Linux" does nothing. An unknown system is no error,
    // just one without shortcuts.
    for (const char* os : {"darwin", "freebsd", "", "Linux"}) EXPECT_TRUE(makeShortcuts(sys, os, launcher, data, {})) << os;
    EXPECT_TRUE(sys.calls.empty());
    EXPECT_EQ(listDir(tmp.path), std::vector<std::string>{"data"});
    EXPECT_TRUE(listDir(data).empty());
}

TEST_F(Shortcuts, WindowsRunsTheScriptAndPassesItsErrorOn) {
    const std::string script =
        windowsShortcutScript(R"(C:\q\QuillhavenLauncher.exe)", R"(C:\q)", {R"(--dir=C:\q)"});
    // The failure is stored under the full text of the call, so it can turn up only if
    // makeShortcuts builds this very script.
    sys.failures.emplace("powershell " + script, Error("powershell: exit status 1: denied"));
    auto made = makeShortcuts(sys, "windows", R"(C:\q\QuillhavenLauncher.exe)", R"(C:\q)", {R"(--dir=C:\q)"});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "powershell: exit status 1: denied");
    EXPECT_EQ(sys.calls, std::vector<std::string>{"powershell " + script});
    EXPECT_TRUE(listDir(data).empty());
}

// Runs a program found on PATH with one argument; its exit status, or -1.
int runProgram(const char* program, const std::string& arg) {
    std::string prog = program;
    // argv takes pointers to writable characters, hence the copy of the name and the cast. The
    // list has to end with a null pointer.
    std::vector<char*> argv = {prog.data(), const_cast<char*>(arg.c_str()), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Just standard output is thrown away; standard error still goes where the test's own goes.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // The error number is the return value here, so errno is not looked at.
    int err = posix_spawnp(&pid, program, &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (err != 0) return -1;
    int status;
    if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(Shortcuts, LinuxEntryPassesDesktopFileValidate) {
    // A negative status means the tool could not be run at all. The test is then skipped, as
    // nothing can be said about the entry.
    if (runProgram("desktop-file-validate", "--help") < 0)
        GTEST_SKIP() << "desktop-file-validate is not installed (package desktop-file-utils)";
    ScopedEnv xdg("XDG_DATA_HOME", tmp / "xdg");
    // The names hold the characters the quoting has to deal with, among them a line break followed
    // by a false Exec key. In the argument, / binds more tightly than +, so the path is joined
    // before "--dir=" goes in front of it.
    ASSERT_TRUE(makeShortcuts(sys, "linux", tmp / "My $Games/100% \"x\"/quillhaven-launcher", data,
                              {"--dir=" + tmp / "a`b\\c\nExec=/bin/false\t\r"}));
    EXPECT_EQ(runProgram("desktop-file-validate", entryPath), 0) << readText(entryPath);
}

// ---- PowerShell -----------------------------------------------------------------

// A stand-in powershell.exe first on PATH that records its arguments, its
// decoded script, its standard input and its signal state, then writes to
// both output streams and exits with $FAKE_EXIT.
class PowerShell : public Shortcuts {
protected:
    std::string bin = tmp / "bin";
    // SetUp can fill this once the folder exists, and the fixture then holds it until the test is
    // over.
    std::optional<ScopedEnv> path;

    // Replaces the SetUp of Shortcuts without calling it, so the data folder is not made for these
    // tests.
    void SetUp() override {
        ASSERT_TRUE(makeDirs(bin));
        // The loop over the arguments leaves the last one in $last; it is decoded from base64 and
        // from UTF-16LE, the form -EncodedCommand takes. cat returns at the end of input, so the
        // run would hang if standard input were left open. grep reads its own /proc entry, which
        // shows the signal state it inherited through the shell. The echoed lines have blanks at
        // their outer ends for the trimming to remove.
        writeText(bin + "/powershell.exe",
                  "#!/bin/sh\n"
                  "here=$(dirname \"$0\")\n"
                  "printf '%s\\n' \"$@\" > \"$here/args\"\n"
                  "for a; do last=$a; done\n"
                  "printf '%s' \"$last\" | base64 -d | iconv -f UTF-16LE -t UTF-8 > \"$here/script\"\n"
                  "cat > \"$here/stdin\"\n"
                  "grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$here/signals\"\n"
                  "echo ' first to stdout'\n"
                  "echo 'then stderr' >&2\n"
                  "echo 'last to stdout  '\n"
                  "[ -n \"$FAKE_FLOOD\" ] && head -c 3000000 /dev/zero | tr '\\0' x\n"
                  "exit ${FAKE_EXIT:-0}\n",
                  0755);
        path.emplace("PATH", bin + ":" + std::getenv("PATH"));
    }
};

TEST_F(PowerShell, RunsTheEncodedScript) {
    ScopedEnv exitCode("FAKE_EXIT", "0");
    // The last character before the space lies above U+FFFF and takes two UTF-16 units, so the
    // encoding has to get surrogate pairs right as well.
    const std::string script = windowsShortcutScript("C:\\Caf\xc3\xa9\\\xf0\x9f\x8e\xae O'Neil.exe", "C:\\q", {"a b"});
    // What the launcher ignores in itself must not reach the child.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &block, &old);
    // A blocked signal and an ignored one both survive fork and exec, so the child would have them
    // unless they are put back before the program starts. The old states are restored right after
    // the run, ahead of any ASSERT that could leave the test early.
    auto oldInt = ::signal(SIGINT, SIG_IGN);
    auto ran = OsSystem().runPowerShell(script);
    ::signal(SIGINT, oldInt);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);

    ASSERT_TRUE(ran) << ran.error().text();
    std::string args = readText(bin + "/args");
    // 16 is the length of "-EncodedCommand" with its newline, so the part compared ends just where
    // the encoded script begins.
    EXPECT_EQ(args.substr(0, args.find("-EncodedCommand\n") + 16),
              "-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-EncodedCommand\n");
    // Five lines are the fixed arguments and the sixth is the encoded script, which must therefore
    // be one argument without line breaks.
    EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 6);
    EXPECT_EQ(readText(bin + "/script"), script);
    EXPECT_EQ(readText(bin + "/stdin"), "");
    std::string signals = readText(bin + "/signals");
    EXPECT_TRUE(signals.starts_with("SigBlk:\t0000000000000000\nSigIgn:\t")) << signals;
    // The mask is the hexadecimal number after the last tab, on the SigIgn line. Number parsing
    // stops at the newline behind it.
    unsigned long long ignored = std::stoull(signals.substr(signals.rfind('\t') + 1), nullptr, 16);
    // Signal n has bit n - 1, so SIGINT, which is 2, is the bit worth 2. Other bits are left out
    // of the check, as the test may itself have been started with signals ignored.
    EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u) << signals;
}

TEST_F(PowerShell, FailureCarriesStatusAndOutputInOrder) {
    ScopedEnv exitCode("FAKE_EXIT", "3");
    auto ran = OsSystem().runPowerShell("exit 3");
    ASSERT_FALSE(ran);
    // The stderr line stands between the two stdout lines, so both streams have to be collected in
    // the order they were written. Blanks at either end of the output are trimmed, while the line
    // breaks inside it stay.
    EXPECT_EQ(ran.error().text(), "powershell: exit status 3: first to stdout\nthen stderr\nlast to stdout");
}

TEST_F(PowerShell, KeepsABoundedPartOfAFlood) {
    ScopedEnv exitCode("FAKE_EXIT", "1"), flood("FAKE_FLOOD", "1");
    auto ran = OsSystem().runPowerShell("x");
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().text().starts_with("powershell: exit status 1: first to stdout\nthen stderr\n"));
    // At most 1,048,576 bytes of output are kept; the extra 100 leave room for the words in front
    // of it.
    EXPECT_LE(ran.error().text().size(), (size_t(1) << 20) + 100);
}

TEST_F(PowerShell, MissingProgram) {
    ScopedEnv emptyPath("PATH", tmp / "nothing-here");
    auto ran = OsSystem().runPowerShell("x");
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().text().starts_with("powershell: ")) << ran.error().text();
    // Nothing ran, so no output follows the last colon.
    EXPECT_TRUE(ran.error().text().ends_with("No such file or directory: ")) << ran.error().text();
}

// ---- Self-install ---------------------------------------------------------------

TEST(LauncherName, PerSystem) {
    EXPECT_EQ(launcherName("windows"), "QuillhavenLauncher.exe");
    EXPECT_EQ(launcherName("linux"), "quillhaven-launcher");
    EXPECT_EQ(launcherName("darwin"), "quillhaven-launcher");
}

TEST(SameDir, NormalisesBeforeComparing) {
    TempDir tmp;
    ASSERT_TRUE(makeDirs(tmp / "game/sub"));
    // The link lets two different spellings lead to the same existing folder.
    ASSERT_EQ(::symlink((tmp / "game").c_str(), (tmp / "link").c_str()), 0);
    ASSERT_TRUE(makeDirs(tmp / "Case"));
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    const std::string g = tmp / "game";

    // Existing paths are compared with links followed, and missing ones still have their dots and
    // extra slashes worked out, so /x/../missing equals /missing although there is no x. Upper and
    // lower case are the same on Windows alone, and there beyond ASCII too, as the pairs with an
    // umlaut show. The system is a parameter, so the Windows rules are tested on any host.
    struct Case { std::string os, a, b; bool same; } cases[] = {
        {"linux", g, g, true},
        {"linux", g, g + "/", true},
        {"linux", g, g + "//", true},
        {"linux", g, tmp.path + "/./game/.", true},
        {"linux", g, g + "/sub/..", true},
        {"linux", g, g + "/nothing/..", true},
        {"linux", g, tmp / "link", true},
        {"linux", tmp.path + "/link/", g + "/sub/../", true},
        {"linux", tmp / "missing", tmp.path + "/missing/", true},
        {"linux", tmp / "missing", tmp.path + "/x/../missing", true},
        {"linux", tmp / "missing", tmp / "other", false},
        {"linux", g, g + "/sub", false},
        {"linux", ".", cwd, true},
        {"linux", tmp / "Case", tmp / "case", false},
        {"windows", tmp / "Case", tmp / "case", true},
        {"windows", tmp / "\xc3\x84rger", tmp / "\xc3\xa4RGER", true},
        {"linux", tmp / "\xc3\x84rger", tmp / "\xc3\xa4rger", false},
        {"windows", tmp / "a", tmp / "b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sameDir(c.os, c.a, c.b), c.same) << c.os << " " << c.a << " " << c.b;
}

// Provides a launcher to copy from and an empty folder to install into. The members after tmp are
// built from it, so it has to stay the first.
class SelfInstall : public ::testing::Test {
protected:
    TempDir tmp;
    std::string data = tmp / "data";
    std::string exe = tmp / "downloads/launcher";
    RecordingSystem sys;
    void SetUp() override {
        ASSERT_TRUE(makeDirs(data));
        ASSERT_TRUE(makeDirs(tmp / "downloads"));
        // The content is 200,003 bytes with a different ending, so a copy that is cut short or
        // misses its last block doesn't compare equal.
        writeText(exe, std::string(200000, 'L') + "end", 0755);
    }
};

TEST_F(SelfInstall, ReplacesAnExistingLauncher) {
    // The old file has mode 0600, so the 0755 below can't have been taken over from the file being
    // replaced.
    writeText(data + "/quillhaven-launcher", "old launcher", 0600);
    auto installed = installSelf(sys, "linux", exe, data);
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(*installed, data + "/quillhaven-launcher");
    EXPECT_EQ(readText(*installed), readText(exe));
    EXPECT_EQ(modeOf(*installed), 0755u);
    // A temporary file left over from the copying would be listed here.
    EXPECT_EQ(listDir(data), std::vector<std::string>{"quillhaven-launcher"});

    // The system passed in decides the name, so this copy lands beside the first one and doesn't
    // replace it.
    auto windows = installSelf(sys, "windows", exe, data);
    ASSERT_TRUE(windows);
    EXPECT_EQ(*windows, data + "/QuillhavenLauncher.exe");
}

// Flushing has to come before the rename. The other way round, a power cut could leave the
// launcher's name on a file whose contents never reached the disk.
TEST_F(SelfInstall, TheCopyIsOnDiskBeforeItHasItsName) {
    RecordingSystem recording;
    ASSERT_TRUE(installSelf(recording, "linux", exe, data));
    ASSERT_EQ(recording.calls.size(), 2u);
    // Cutting off the call's name leaves the temporary path, which differs from run to run. The
    // rename must then name the same file.
    const std::string copy = recording.calls[0].substr(std::string_view("syncFile ").size());
    EXPECT_TRUE(copy.starts_with(data + "/launcher-")) << recording.calls[0];
    EXPECT_EQ(recording.calls[1], "rename " + copy + " " + data + "/quillhaven-launcher");

    // Not flushed, not renamed, and nothing left behind.
    recording.failing = {"syncFile "};
    EXPECT_FALSE(installSelf(recording, "linux", exe, data));
    // The file still listed is the one from the successful install above; the failed attempt has
    // removed its own copy.
    EXPECT_EQ(listDir(data), std::vector<std::string>{"quillhaven-launcher"});
}

TEST_F(SelfInstall, FailedRenameLeavesNoTemporaryFile) {
    // A folder under the launcher's name can't be replaced by a file, so the copy succeeds and the
    // rename is the step that fails.
    ASSERT_TRUE(makeDirs(data + "/quillhaven-launcher"));
    writeText(data + "/quillhaven-launcher/keep", "x");
    auto installed = installSelf(sys, "linux", exe, data);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().text().starts_with("rename " + data + "/launcher-")) << installed.error().text();
    EXPECT_TRUE(installed.error().is(std::errc::is_a_directory)) << installed.error().text();
    EXPECT_EQ(listDir(data), std::vector<std::string>{"quillhaven-launcher"});
    // The folder in the way and its contents are left untouched by the failure.
    EXPECT_EQ(listDir(data + "/quillhaven-launcher"), std::vector<std::string>{"keep"});
}

TEST_F(SelfInstall, UnreadableSourceOrMissingFolderWritesNothing) {
    auto noSource = installSelf(sys, "linux", tmp / "downloads/gone", data);
    ASSERT_FALSE(noSource);
    // The source is opened before anything is created, so the folder is still empty afterwards.
    EXPECT_EQ(noSource.error().text(), "open " + tmp / "downloads/gone" + ": No such file or directory");
    EXPECT_TRUE(listDir(data).empty());

    auto noFolder = installSelf(sys, "linux", exe, tmp / "nowhere");
    ASSERT_FALSE(noFolder);
    EXPECT_TRUE(noFolder.error().is(std::errc::no_such_file_or_directory)) << noFolder.error().text();
    // The missing folder is reported and not created.
    EXPECT_EQ(listDir(tmp.path), (std::vector<std::string>{"data", "downloads"}));
}

// setUp with the log in a file of its own.
class SetUpFlow : public SelfInstall {
protected:
    std::string logPath = tmp / "launcher.log";
    std::optional<ScopedEnv> xdg;

    void SetUp() override {
        // An override replaces the base version, so it has to be called for the folders and the
        // source launcher to exist.
        SelfInstall::SetUp();
        setLogFile(*openLog(logPath, false));
        xdg.emplace("XDG_DATA_HOME", tmp / "xdg");
    }
    // The log belongs to the whole process and would otherwise stay open on this test's file when
    // the next test runs.
    void TearDown() override { closeLog(); }

    // The log's messages, without their date and time.
    std::vector<std::string> logged() {
        std::vector<std::string> lines;
        std::string text = readText(logPath);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            // The date and time with the space after them take 20 characters. For a line from 0 to
            // a newline at 50, the 30 characters from 20 on are the message. This counts on every
            // line being at least that long and ending in a newline.
            lines.push_back(text.substr(at + 20, end - at - 20));
            at = end + 1;
        }
        return lines;
    }
};

TEST_F(SetUpFlow, InstallsMakesShortcutsAndHandsOver) {
    // Options of the launcher and, after "--", one argument that is passed through, so the order
    // in which they are handed on can be checked.
    const std::vector<std::string> args = {"--dir", data, "--console", "--", "-windowed"};
    sys.launcherStatus = 130;
    // The copy's status is this process's.
    EXPECT_EQ(setUp(sys, exe, data, true, args), 130);

    const std::string installed = data + "/quillhaven-launcher";
    // --no-install goes in front of the given arguments, which puts it before the "--" as well.
    // The rest follows unchanged and in order.
    EXPECT_EQ(sys.callsTo("startLauncher"),
              std::vector<std::string>{"startLauncher " + installed + " --no-install --dir " + data +
                                       " --console -- -windowed"});
    EXPECT_EQ(logged(), std::vector<std::string>{"installed the launcher: " + installed});
    EXPECT_EQ(readText(installed), readText(exe));
    // The shortcut gets the folder as one joined argument. Neither --console nor what follows "--"
    // goes into it, as those belong to this one start.
    EXPECT_EQ(readText(tmp / "xdg/applications/quillhaven.desktop"),
              desktopEntry(installed, data + "/quillhaven.svg", {"--dir=" + data}));
}

// The folder is the same but the flag is false, so the entry gets no --dir although setUp knows
// the path.
TEST_F(SetUpFlow, NoShortcutArgumentWithoutTheDirOption) {
    EXPECT_EQ(setUp(sys, exe, data, false, {}), 0);
    EXPECT_EQ(sys.callsTo("startLauncher"),
              std::vector<std::string>{"startLauncher " + data + "/quillhaven-launcher --no-install"});
    EXPECT_EQ(readText(tmp / "xdg/applications/quillhaven.desktop"),
              desktopEntry(data + "/quillhaven-launcher", data + "/quillhaven.svg", {}));
}

TEST_F(SetUpFlow, InstallFailureRunsFromWhereItIs) {
    // A folder that isn't empty stands in the launcher's place and makes the final rename fail.
    ASSERT_TRUE(makeDirs(data + "/quillhaven-launcher/busy"));
    // No value means that nothing was handed over and the caller has to carry on as the launcher
    // itself; a number would be the status of a copy that ran.
    EXPECT_EQ(setUp(sys, exe, data, false, {"--console"}), std::nullopt);
    EXPECT_TRUE(sys.callsTo("startLauncher").empty());
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    // The temporary file's name changes from run to run, so the message is checked from both ends
    // and not as a whole.
    EXPECT_TRUE(lines[0].starts_with("couldn't put the launcher in " + data + " (rename " + data + "/launcher-"))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("/quillhaven-launcher: Is a directory): running from " + exe)) << lines[0];
    EXPECT_EQ(listDir(data), std::vector<std::string>{"quillhaven-launcher"});
    // Shortcuts are not tried after a failed install, as there is no installed launcher for them
    // to point at.
    EXPECT_FALSE(::access((tmp / "xdg").c_str(), F_OK) == 0);
}

TEST_F(SetUpFlow, MissingShortcutDoesNotStopTheHandOver) {
    // With a file in the way the applications folder can't be made. The failure is logged, and the
    // copy is started all the same.
    writeText(tmp / "xdg", "not a folder");
    EXPECT_EQ(setUp(sys, exe, data, false, {}), 0);
    EXPECT_EQ(sys.callsTo("startLauncher").size(), 1u);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "installed the launcher: " + data + "/quillhaven-launcher",
                            "no shortcut (mkdir " + tmp / "xdg" + ": Not a directory)",
                        }));
}

TEST_F(SetUpFlow, StartFailureKeepsTheCopyAndRunsFromWhereItIs) {
    // The key has to match the call word for word, --no-install included, for the failure to
    // happen.
    sys.failures.emplace("startLauncher " + data + "/quillhaven-launcher --no-install",
                         Error("start " + data + "/quillhaven-launcher: Exec format error"));
    EXPECT_EQ(setUp(sys, exe, data, false, {}), std::nullopt);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "installed the launcher: " + data + "/quillhaven-launcher",
                            "the installed launcher didn't start (start " + data +
                                "/quillhaven-launcher: Exec format error): running from " + exe,
                        }));
    // The copy itself was good, so it stays in place even though starting it failed.
    EXPECT_EQ(readText(data + "/quillhaven-launcher"), readText(exe));
}

}  // namespace
