#include "launcher/main.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "launcher/files.h"
#include "launcher/gpu.h"
#include "launcher/interrupt.h"
#include "launcher/log.h"
#include "launcher/options.h"
#include "launcher/settings.h"
#include "launcher/setup.h"
#include "launcher/spawn.h"
#include "launcher/ui.h"

extern char** environ;

namespace {

// The running executable with every symbolic link resolved.
Result<std::string> ownExecutable() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return fail(Error::sys("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) == sizeof buf) return fail(Error::sys("readlink", "/proc/self/exe", ENAMETOOLONG));
    return realPath(std::string(buf, static_cast<size_t>(n)));
}

Result<> spawnGame(const std::string& exe, const std::string& versionDir, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env) {
    // Checked first so that a missing folder is named as such, not as a
    // missing executable.
    struct stat st;
    if (::stat(versionDir.c_str(), &st) != 0) return fail(Error::sys("chdir", versionDir, errno));
    if (!S_ISDIR(st.st_mode)) return fail(Error::sys("chdir", versionDir, ENOTDIR));

    Fd devNull = TRY(openFile("/dev/null", O_RDWR));
    TRY(spawnChild(exe, argv,
                   {.in = devNull.get(), .out = devNull.get(), .err = devNull.get(), .workDir = versionDir,
                    .env = &env}));
    return {};
}

}  // namespace

std::string dataDir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return joinPath(xdg, "quillhaven");
    const char* home = std::getenv("HOME");
    if (home && *home) return joinPath(home, ".local/share/quillhaven");
    return ".";
}

std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
    std::vector<std::string> kept;
    std::unordered_set<std::string_view> seen;
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        size_t eq = it->find('=', 1);
        // An entry without "=" has no name to compare; it passes as it is.
        if (eq != std::string::npos && !seen.insert(std::string_view(*it).substr(0, eq)).second) continue;
        kept.push_back(*it);
    }
    return {kept.rbegin(), kept.rend()};
}

Result<> start(const std::string& dir, const std::string& version, const std::string& runPath,
               const std::vector<std::string>& gameArgs) {
    const std::string versionDir = joinPath(dir, "versions", version);
    const std::string exe = joinPath(versionDir, runPath.empty() ? defaultRunName : std::string_view(runPath));

    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), gameArgs.begin(), gameArgs.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (std::string& entry : gpuEnv(targetOS)) env.push_back(std::move(entry));

    if (auto r = spawnGame(exe, versionDir, argv, dedupEnv(env)); !r)
        return fail(Error::wrap("Couldn't start the game: " + r.error().text(), r.error()));
    // Not waited for: the game outlives the launcher.
    logLine("started " + exe);
    return {};
}

int launcherMain(int argc, char** argv) {
    // A dialog that goes away closes its pipe; that must not end the launcher.
    ::signal(SIGPIPE, SIG_IGN);

    const std::string program = argc > 0 ? argv[0] : "quillhaven-launcher";
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = parseOptions(program, args);
    if (auto* exit = std::get_if<ExitWith>(&parsed)) {
        (void)writeAll(STDERR_FILENO, exit->message, "standard error");
        return exit->status;
    }
    Options& opts = std::get<Options>(parsed);

    std::string dir = opts.dir.empty() ? dataDir() : opts.dir;
    if (auto abs = absPath(dir)) dir = std::move(*abs);
    if (auto made = makeDirs(dir); !made) {
        complain(made.error().text());
        return 1;
    }
    // The icon the launcher installs beside itself marks its windows.
    useWindowIcon(joinPath(dir, "quillhaven.svg"));
    // Launchers started by another launcher add to its log.
    if (auto log = openLog(joinPath(dir, "launcher.log"), opts.updated || opts.noInstall)) setLogFile(std::move(*log));
    logLine("Quillhaven launcher " + std::string(launcherVersion) + " (" + std::string(targetOS) + ")");

    std::string exe;
    if (auto own = ownExecutable())
        exe = std::move(*own);
    else
        logLine("can't tell where the launcher is (" + own.error().text() + "): it won't install or update itself");

    if (!exe.empty() && !opts.noInstall && !sameDir(targetOS, dirName(exe), dir) &&
        setUp(exe, dir, !opts.dir.empty(), args)) {
        closeLog();
        return 0;
    }

    const launch l{.dir = dir,
                   .manifestURL = std::move(opts.manifest),
                   .useConsole = opts.console,
                   .gameArgs = std::move(opts.rest),
                   .exe = std::move(exe),
                   .launcherArgs = args,
                   .updated = opts.updated};
    if (auto r = run(l); !r) {
        // A stop asked for by a signal: cleaned up, and no failure to show.
        if (const int stoppedBy = stopSignal()) {
            logLine(r.error().text());
            closeLog();
            return 128 + stoppedBy;
        }
        // The log stays open: the process ends now and every line is already written.
        logLine(r.error().text());
        complain(r.error().text());
        return 1;
    }
    closeLog();
    return 0;
}
