#include "launcher/platform/spawn.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"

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

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

// glibc has had posix_spawn's close-from action only since 2.34 and its
// chdir action since 2.29; the release runs on older ones too, so both are
// looked up when needed.
using AddCloseFrom = int (*)(posix_spawn_file_actions_t*, int);
AddCloseFrom closeFromAction() {
    static const auto action =
        reinterpret_cast<AddCloseFrom>(::dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addclosefrom_np"));
    return action;
}

using AddChdir = int (*)(posix_spawn_file_actions_t*, const char*);
AddChdir chdirAction() {
    static const auto action =
        reinterpret_cast<AddChdir>(::dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addchdir_np"));
    return action;
}

Result<Process> posixSpawn(const std::string& program, const std::vector<std::string>& argv, const ChildSetup& child,
                         AddChdir addChdir) {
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
        if (int err = closeFrom(&setup.actions, 3); err != 0) return fail(Error::sys("start", program, err));
    } else {
        TRY(markCloseOnExecFrom(3));
    }
    if (!child.workDir.empty()) {
        if (int err = addChdir(&setup.actions, child.workDir.c_str()); err != 0)
            return fail(Error::sys("start", program, err));
    }

    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = child.env ? pointers(*child.env) : std::vector<char*>{};
    char** env = child.env ? envp.data() : environ;
    pid_t pid = -1;
    int err = child.searchPath
                  ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), env)
                  : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), env);
    if (err != 0) return fail(Error::sys("start", program, err));
    return Process(pid);
}

// The files an execve is tried on, in order: program itself, or with a PATH
// search each folder's entry (an empty PATH entry is the working folder, as
// posix_spawnp has it).
std::vector<std::string> execCandidates(const std::string& program, bool searchPath) {
    if (!searchPath || program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
        if (colon == std::string_view::npos) return out;
        rest.remove_prefix(colon + 1);
    }
}

// Everything the forked child needs, made before the fork: in the child of
// a process with threads, another thread may have held the allocator's lock,
// so until execve it makes only async-signal-safe calls and allocates nothing.
struct ForkPlan {
    int sources[3];
    const char* workDir;  // null: the launcher's own
    std::vector<const char*> programs;
    char** args;
    char** env;
    int report;  // the error pipe's write end, close-on-exec
};

[[noreturn]] void runChild(const ForkPlan& plan) {
    // The launcher's handlers mean nothing here; every signal is still
    // blocked, so none of them runs before this.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &byDefault, nullptr);
    // A standard stream's dup2 would replace the pipe if it sat among them.
    const int report = plan.report > STDERR_FILENO ? plan.report : ::fcntl(plan.report, F_DUPFD_CLOEXEC, 3);
    int err = 0;
    for (int target = 0; target < 3 && err == 0; ++target) {
        const int source = plan.sources[target];
        // dup2 onto itself would leave the descriptor close-on-exec.
        if (source >= 0 && (source == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(source, target)) < 0) err = errno;
    }
    if (err == 0 && plan.workDir && ::chdir(plan.workDir) != 0) err = errno;
    if (err == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const char* program : plan.programs) {
            ::execve(program, plan.args, plan.env);
            err = errno;
            // As posix_spawnp: these say the file isn't there or isn't ours
            // to run, so the next folder may still have it.
            if (err != EACCES && err != ENOENT && err != ESTALE && err != ENOTDIR) break;
        }
    }
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// For C libraries without posix_spawn's chdir action: the child enters its
// folder itself. Its errno comes back through a close-on-exec pipe, so that
// a program that can't be run is an error here, as with posix_spawn.
Result<Process> forkExec(const std::string& program, const std::vector<std::string>& argv, const ChildSetup& child) {
    // As posix_spawn's start without the close-from action.
    TRY(markCloseOnExecFrom(3));
    const std::vector<std::string> candidates = execCandidates(program, child.searchPath);
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = child.env ? pointers(*child.env) : std::vector<char*>{};
    ForkPlan plan{.sources = {child.in, child.out, child.err},
                  .workDir = child.workDir.empty() ? nullptr : child.workDir.c_str(),
                  .programs = {},
                  .args = args.data(),
                  .env = child.env ? envp.data() : environ,
                  .report = -1};
    for (const std::string& c : candidates) plan.programs.push_back(c.c_str());
    Pipe report = TRY(openPipe());
    plan.report = report.writeEnd.get();

    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) runChild(plan);
    const int forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail(Error::sys("start", program, forkErr));

    report.writeEnd.reset();
    int err = 0;
    const size_t got = TRY(readSome(report.readEnd.get(), reinterpret_cast<char*>(&err), sizeof err, program));
    Process started(pid);
    if (got == 0) return started;  // closed by a successful execve
    (void)started.wait();
    return fail(Error::sys("start", program, err));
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
            if (*end == '\0' && end != e->d_name && fd >= first && fd != own) mark(int(fd));
        }
        ::closedir(dir);
        return {};
    }
    // Without /proc: every descriptor number the process may hold.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(Error::sys("getrlimit", errno));
    const rlim_t last = std::min<rlim_t>(limit.rlim_cur, 1 << 20);
    for (rlim_t fd = first; fd < last; ++fd) mark(int(fd));
    return {};
}

Result<Process> spawnChild(const std::string& program, const std::vector<std::string>& argv, const ChildSetup& child,
                         SpawnMethod method) {
    const AddChdir addChdir = chdirAction();
    if (method == SpawnMethod::forkExec || (!child.workDir.empty() && !addChdir))
        return forkExec(program, argv, child);
    return posixSpawn(program, argv, child, addChdir);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::vector<std::string> processEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

bool couldNotRun(const ExitStatus& status) {
    if (status.exited) return status.code == 126 || status.code == 127;
    // These three are how a player or the session stops a program; a
    // launcher stopped outside an update ends by them. Any other signal
    // ended it against its will: a fault of its own (SIGILL, SIGSEGV, SIGBUS,
    // SIGTRAP, SIGABRT), or the system ending a start gone wrong (SIGKILL).
    return status.code != SIGINT && status.code != SIGTERM && status.code != SIGHUP;
}

std::optional<std::string> environmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

namespace {

ExitStatus decode(int status) {
    if (WIFSIGNALED(status)) return ExitStatus{.exited = false, .code = WTERMSIG(status)};
    return ExitStatus{.exited = true, .code = WEXITSTATUS(status)};
}

// How often waitFor looks at the child again.
constexpr auto kWaitTick = std::chrono::milliseconds(10);
// How often waitPassingStops does: a stop wakes it at once, and a launcher
// waiting for another one has nothing else to do but end with it.
constexpr auto kHandOverTick = std::chrono::milliseconds(100);

timespec interval(std::chrono::nanoseconds t) {
    return {.tv_sec = time_t(t.count() / 1000000000), .tv_nsec = long(t.count() % 1000000000)};
}

}  // namespace

Result<ExitStatus> Process::wait() {
    const pid_t pid = pid_t(std::exchange(id_, -1));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(Error::sys("wait", std::to_string(pid), errno));
    }
    return decode(status);
}

Result<std::optional<ExitStatus>> Process::waitFor(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid_t(id_), &status, WNOHANG);
        if (ended < 0 && errno != EINTR) {
            const int err = errno;
            return fail(Error::sys("wait", std::to_string(std::exchange(id_, -1)), err));
        }
        if (ended > 0) {
            id_ = -1;
            return decode(status);
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= left.zero()) return std::nullopt;
        const timespec nap = interval(std::min<std::chrono::nanoseconds>(left, kWaitTick));
        ::nanosleep(&nap, nullptr);
    }
}

Result<ExitStatus> Process::waitPassingStops() {
    const pid_t pid = pid_t(id_);
    // Blocked but while asleep, so that a stop can't come between the look
    // at stopSignal and the sleep and wait there for the next tick.
    const int stops[] = {SIGINT, SIGTERM, SIGHUP};
    sigset_t blocked, outside;
    sigemptyset(&blocked);
    for (int sig : stops) sigaddset(&blocked, sig);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &outside);
    sigset_t asleep = outside;
    for (int sig : stops) sigdelset(&asleep, sig);

    bool passed = false;
    const timespec tick = interval(kHandOverTick);
    Result<std::optional<ExitStatus>> ended;
    while ((ended = waitFor(std::chrono::milliseconds(0))) && !*ended) {
        if (const int stop = stopSignal(); stop != 0 && !passed) {
            ::kill(pid, stop);
            passed = true;
        }
        ::ppoll(nullptr, 0, &tick, &asleep);
    }
    ::pthread_sigmask(SIG_SETMASK, &outside, nullptr);
    if (!ended) return fail(std::move(ended).error());
    return **ended;
}

void Process::release() { id_ = -1; }

void Process::stop() {
    if (id_ < 0) return;
    ::kill(pid_t(id_), SIGTERM);
    (void)wait();
}

void Process::kill() {
    if (id_ < 0) return;
    ::kill(pid_t(id_), SIGKILL);
    (void)wait();
}

std::string ExitStatus::text() const {
    if (!exited) return std::string("signal: ") + strsignal(code);
    return "exit status " + std::to_string(code);
}

}  // namespace quillhaven
