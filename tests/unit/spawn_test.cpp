#include "launcher/platform/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "launcher/platform/files.h"

using namespace quillhaven;

namespace {

// A descriptor left inheritable, as libraries leave their sockets.
struct Inheritable {
    Fd fd{::open("/dev/null", O_RDONLY)};
    Inheritable() { EXPECT_GE(fd.get(), 3); }
};

// The child's status: 0 when it sees descriptor fd open, 1 when it doesn't.
int childSees(int fd) {
    std::string script = "test -e /proc/$$/fd/" + std::to_string(fd);
    auto pid = spawnChild("/bin/sh", {"sh", "-c", script});
    if (!pid) {
        ADD_FAILURE() << pid.error().text();
        return -1;
    }
    auto status = waitChild(*pid);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(Spawn, ChildInheritsOnlyTheStandardStreams) {
    Inheritable open;
    EXPECT_EQ(childSees(open.fd.get()), 1);
    EXPECT_EQ(childSees(STDERR_FILENO), 0);
}

TEST(Spawn, FallbackMarksEveryDescriptorCloseOnExec) {
    Inheritable a, b;
    ASSERT_TRUE(markCloseOnExecFrom(3));
    for (int fd : {a.fd.get(), b.fd.get()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    EXPECT_FALSE(::fcntl(STDERR_FILENO, F_GETFD) & FD_CLOEXEC);
}

}  // namespace
