#include "launcher/platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/platform/files.h"
#include "tests/unit/file_helpers.h"
#include "tests/unit/temp_dir.h"

using namespace quillhaven;

namespace {

// A descriptor left inheritable, as libraries leave their sockets.
struct Inheritable {
    Fd fd{::open("/dev/null", O_RDONLY)};
    Inheritable() { EXPECT_GE(fd.get(), 3); }
};

// SIGUSR1 ignored and SIGUSR2 blocked while it lives, as the launcher ignores
// SIGPIPE and blocks the signals it waits for.
struct OddSignals {
    struct sigaction old {};
    sigset_t oldMask;
    OddSignals() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGUSR1, &ignore, &old);
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        ::pthread_sigmask(SIG_BLOCK, &usr2, &oldMask);
    }
    ~OddSignals() {
        ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        ::sigaction(SIGUSR1, &old, nullptr);
    }
};

// The children of the calling thread, ended ones not yet waited for among
// them: what a start that failed must leave as it found it.
std::string children() { return readText("/proc/thread-self/children"); }

class EveryStart : public ::testing::TestWithParam<SpawnMethod> {
protected:
    // Runs the child with its standard output into a file and returns what
    // it wrote, or the failure in angle brackets.
    std::string output(const std::string& program, const std::vector<std::string>& argv, ChildSetup setup) {
        const std::string out = dir / "out";
        auto fd = openFile(out, O_WRONLY | O_CREAT | O_TRUNC);
        if (!fd) return "<" + fd.error().text() + ">";
        setup.out = fd->get();
        auto child = spawnChild(program, argv, setup, GetParam());
        if (!child) return "<" + child.error().text() + ">";
        auto status = child->wait();
        if (!status || !status->succeeded()) return "<the child failed>";
        return readText(out);
    }

    TempDir dir;
};

TEST_P(EveryStart, StartsTheChildAsSetUp) {
    const std::string input = dir / "input";
    writeText(input, "typed\n");
    auto in = openFile(input, O_RDONLY);
    ASSERT_TRUE(in);
    Inheritable open;
    const std::vector<std::string> env{"QH_ONLY=1"};
    const std::string sees = "test -e /proc/$$/fd/" + std::to_string(open.fd.get()) +
                             " && echo open || echo closed; test -e /proc/$$/fd/2 && echo open";

    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> argv;
        ChildSetup setup;
        std::string expected;
    } cases[] = {
        {"arguments", "/bin/sh", {"sh", "-c", R"(printf '[%s]' "$0" "$@")", "x", "a b", "", "*"}, {}, "[x][a b][][*]"},
        {"working folder", "/bin/sh", {"sh", "-c", "pwd -P"}, {.workDir = dir.path}, dir.path + "\n"},
        {"environment", "/bin/sh", {"sh", "-c", R"(echo "$QH_ONLY ${HOME-none}")"}, {.env = &env}, "1 none\n"},
        {"standard input", "/bin/cat", {"cat"}, {.in = in->get()}, "typed\n"},
        {"path search", "sh", {"sh", "-c", "echo found"}, {.searchPath = true}, "found\n"},
        {"descriptors", "/bin/sh", {"sh", "-c", sees}, {}, "closed\nopen\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(output(c.program, c.argv, c.setup), c.expected) << c.what;
}

TEST_P(EveryStart, ChildHasNoSignalBlockedOrIgnored) {
    OddSignals odd;
    const std::string status = output("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {});
    std::istringstream lines(status);
    std::string name, mask;
    // glibc's two signals of its own (32 and 33) are its business: posix_spawn
    // leaves them ignored.
    constexpr uint64_t kGlibcOwn = uint64_t(3) << 31;
    int seen = 0;
    while (lines >> name >> mask) {
        EXPECT_EQ(std::stoull(mask, nullptr, 16) & ~kGlibcOwn, 0u) << name;
        ++seen;
    }
    EXPECT_EQ(seen, 2) << status;
}

TEST_P(EveryStart, ReportsWhatKeepsTheChildFromStarting) {
    writeText(dir / "not-executable", "#!/bin/sh\n", 0644);
    writeText(dir / "file", "");
    struct Case {
        const char* what;
        std::string program;
        ChildSetup setup;
        std::errc cause;
    } cases[] = {
        {"missing program", dir / "missing", {}, std::errc::no_such_file_or_directory},
        {"no exec bit", dir / "not-executable", {}, std::errc::permission_denied},
        {"folder is a file", "/bin/true", {.workDir = dir / "file"}, std::errc::not_a_directory},
        {"missing folder", "/bin/true", {.workDir = dir / "gone"}, std::errc::no_such_file_or_directory},
        {"not on the path", "qh-no-such-program", {.searchPath = true}, std::errc::no_such_file_or_directory},
    };
    for (const Case& c : cases) {
        const std::string before = children();
        auto pid = spawnChild(c.program, {c.program}, c.setup, GetParam());
        EXPECT_EQ(children(), before) << c.what;
        ASSERT_FALSE(pid) << c.what;
        const int errnum = std::make_error_code(c.cause).value();
        EXPECT_EQ(pid.error().text(), "start " + c.program + ": " + std::strerror(errnum)) << c.what;
        EXPECT_TRUE(pid.error().is(c.cause)) << c.what;
    }
}

// The standard streams closed while it lives, as a launcher may be started;
// what the test opens meanwhile takes their numbers.
struct ClosedStandardStreams {
    int saved[3];
    ClosedStandardStreams() {
        for (int fd = 0; fd < 3; ++fd) {
            saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            ::close(fd);
        }
    }
    ~ClosedStandardStreams() {
        for (int fd = 0; fd < 3; ++fd) {
            ::dup2(saved[fd], fd);
            ::close(saved[fd]);
        }
    }
};

TEST_P(EveryStart, WorksWithTheLauncherStandardStreamsClosed) {
    const std::string program = dir / "missing";
    Result<Process> missing = Process();
    std::string seen;
    const std::string before = children();
    std::string left;
    {
        ClosedStandardStreams closed;
        // Descriptor 0; the error pipe then sits at 1 and 2, where the
        // child's own streams go.
        // No assertion in here: a failure's message would go into these files.
        const Fd devNull = openFile("/dev/null", O_RDWR).value_or(Fd());
        missing = spawnChild(program, {program}, {.in = devNull.get(), .out = devNull.get(), .err = devNull.get()},
                             GetParam());
        left = children();
        // Descriptor 1, given as the child's 1.
        seen = output("/bin/sh", {"sh", "-c", "test -e /proc/$$/fd/0 && echo both"}, {.in = devNull.get()});
    }
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
    EXPECT_EQ(left, before);
    EXPECT_EQ(seen, "both\n");
}

INSTANTIATE_TEST_SUITE_P(Spawn, EveryStart, ::testing::Values(SpawnMethod::automatic, SpawnMethod::forkExec),
                         [](const auto& info) {
                             return info.param == SpawnMethod::forkExec ? "forkExec" : "automatic";
                         });

TEST(Spawn, FallbackMarksEveryDescriptorCloseOnExec) {
    Inheritable a, b;
    ASSERT_TRUE(markCloseOnExecFrom(3));
    for (int fd : {a.fd.get(), b.fd.get()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    EXPECT_FALSE(::fcntl(STDERR_FILENO, F_GETFD) & FD_CLOEXEC);
}

}  // namespace
