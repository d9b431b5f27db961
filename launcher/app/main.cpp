#include "launcher/app/main.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "launcher/app/options.h"
#include "launcher/app/run.h"
#include "launcher/base/settings.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"
#include "launcher/self/setup.h"
#include "launcher/ui/ui.h"

namespace quillhaven {

namespace {

// The running executable with every symbolic link resolved.
Result<std::string> ownExecutable() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return fail(Error::sys("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) == sizeof buf) return fail(Error::sys("readlink", "/proc/self/exe", ENAMETOOLONG));
    return realPath(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace

std::string dataDir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return joinPath(xdg, "quillhaven");
    const char* home = std::getenv("HOME");
    if (home && *home) return joinPath(home, ".local/share/quillhaven");
    return ".";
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
    // Before anything touches the data folder: asking for the version changes nothing.
    if (opts.version) return writeAll(STDOUT_FILENO, std::string(kLauncherVersion) + "\n", "standard output") ? 0 : 1;

    OsSystem sys;
    std::string dir = opts.dir.empty() ? dataDir() : opts.dir;
    if (auto abs = absPath(dir)) dir = std::move(*abs);
    if (auto made = makeDirs(dir); !made) {
        complain(made.error());
        return 1;
    }
    // The icon the launcher installs beside itself marks its windows.
    useWindowIcon(joinPath(dir, "quillhaven.svg"));
    // Launchers started by another launcher add to its log.
    if (auto log = openLog(joinPath(dir, "launcher.log"), opts.updated || opts.noInstall)) setLogFile(std::move(*log));
    logLine("Quillhaven launcher " + std::string(kLauncherVersion) + " (" + std::string(kTargetOs) + ")");

    std::string exe;
    if (auto own = ownExecutable())
        exe = std::move(*own);
    else
        logLine("can't tell where the launcher is (" + own.error().text() + "): it won't install or update itself");

    if (!exe.empty() && !opts.noInstall && !sameDir(kTargetOs, dirName(exe), dir) &&
        setUp(sys, exe, dir, !opts.dir.empty(), args)) {
        closeLog();
        return 0;
    }

    const Launch l{.dir = dir,
                   .manifestUrl = std::move(opts.manifest),
                   .useConsole = opts.console,
                   .gameArgs = std::move(opts.rest),
                   .exe = std::move(exe),
                   .launcherArgs = args,
                   .updated = opts.updated};
    if (auto r = run(l, sys); !r) {
        // A stop asked for by a signal: cleaned up, and no failure to show.
        if (const int stoppedBy = stopSignal()) {
            logLine(r.error().text());
            closeLog();
            return 128 + stoppedBy;
        }
        // The log stays open: the process ends now and every line is already written.
        logLine(r.error().text());
        complain(r.error());
        return 1;
    }
    closeLog();
    return 0;
}

}  // namespace quillhaven
