/*
 * Starts a child through posix_spawn and waits for its end. spawnChild gathers the signal
 * settings, stream redirections, descriptor closing and working folder in one SpawnSetup, and the
 * child carries out the file actions in the order they were added. The caller owns the returned
 * process id and must pass it to waitChild, or the ended child stays a zombie.
 */
#include "launcher/platform/spawn.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace quillhaven {

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The null-terminated array that exec calls expect. Its pointers lead into texts, which must
// outlive it unchanged; the cast only fits the C signature.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

// glibc has had posix_spawn's close-from action only since 2.34; the
// release runs on older ones too, so it is looked up when needed.
using AddCloseFrom = int (*)(posix_spawn_file_actions_t*, int);
AddCloseFrom closeFromAction() {
    // Looked up on the first call and kept; null where the C library lacks it.
    static const auto action =
        reinterpret_cast<AddCloseFrom>(::dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addclosefrom_np"));
    return action;
}

}  // namespace

Result<> markCloseOnExecFrom(int first) {
    auto mark = [](int fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    };
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            long fd = std::strtol(e->d_name, &end, 10);
            // Passes over "." and "..", which aren't numbers, and the descriptor that reads this
            // listing.
            if (*end == '\0' && end != e->d_name && fd >= first && fd != own) mark(int(fd));
        }
        ::closedir(dir);
        return {};
    }
    // Without /proc: every descriptor number the process may hold.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(Error::sys("getrlimit", errno));
    // The limit may be infinite, so the loop stops at descriptor 1048576 at the latest.
    const rlim_t last = std::min<rlim_t>(limit.rlim_cur, 1 << 20);
    for (rlim_t fd = first; fd < last; ++fd) mark(int(fd));
    return {};
}

Result<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& argv, const ChildSetup& child) {
    SpawnSetup setup;
    // The launcher ignores SIGPIPE and may block signals; none of that is
    // meant for the child.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[] = {child.in, child.out, child.err};
    for (int i = 0; i < 3; ++i)
        if (sources[i] >= 0) posix_spawn_file_actions_adddup2(&setup.actions, sources[i], targets[i]);
    // Library sockets are not always close-on-exec; the child gets none of them.
    if (AddCloseFrom closeFrom = closeFromAction()) {
        // Must come after the dup2 actions, whose sources from 3 up it closes.
        if (int err = closeFrom(&setup.actions, 3); err != 0) return fail(Error::sys("start", program, err));
    } else {
        // Marks the launcher's own descriptors, and the marks stay after this start. Copies made
        // by dup2 onto another number don't inherit the mark, so redirected streams stay open in
        // the child.
        TRY(markCloseOnExecFrom(3));
    }
    if (!child.workDir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, child.workDir.c_str());

    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = child.env ? pointers(*child.env) : std::vector<char*>{};
    // Without an environment of its own, the child gets the launcher's as it stands at this
    // moment.
    char** env = child.env ? envp.data() : environ;
    pid_t pid = -1;
    int err = child.searchPath
                  ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), env)
                  : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), env);
    // posix_spawn returns its error number, so errno isn't consulted.
    if (err != 0) return fail(Error::sys("start", program, err));
    return pid;
}

// Gives the raw waitpid status, not an exit code: on Linux a child that exits with 3 yields 768,
// which WIFEXITED and WEXITSTATUS take apart.
Result<int> waitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(Error::sys("wait", std::to_string(pid), errno));
    }
    return status;
}

}  // namespace quillhaven
