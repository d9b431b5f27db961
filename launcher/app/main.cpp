#include "launcher/app/main.h"

#include "launcher/app/options.h"
#include "launcher/app/run.h"
#include "launcher/base/settings.h"
#include "launcher/base/text.h"
#include "launcher/install/channel_record.h"
#include "launcher/install/install.h"
#include "launcher/manifest/channel.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"
#include "launcher/platform/spawn.h"
#include "launcher/self/setup.h"
#include "launcher/ui/ui.h"

namespace quillhaven {

std::string dataDir(System& sys) {
    const std::string xdg = sys.variable("XDG_DATA_HOME").value_or("");
    if (!xdg.empty()) return joinPath(xdg, "quillhaven");
    const std::string home = sys.variable(kTargetOs == "windows" ? "USERPROFILE" : "HOME").value_or("");
    if (!home.empty()) return joinPath(home, ".local/share/quillhaven");
    return ".";
}

namespace {

// The channel this start follows: the one given, remembered for later
// starts, or else the remembered one.
std::string followedChannel(System& sys, const std::string& dir, const std::string& given,
                            const std::string& defaultUrl) {
    const std::string remembered = rememberedChannel(dir);
    // The default channel is remembered as no record: giving it clears one
    // that rememberedChannel ignored.
    if (!given.empty() && (given != remembered || given == kDefaultChannel)) {
        if (auto kept = rememberChannel(sys, dir, given); !kept)
            logLine("couldn't remember the channel (" + kept.error().text() + ")");
    }
    const std::string channel = given.empty() ? remembered : given;
    if (channel != kDefaultChannel)
        logLine("following the " + quote(channel) + " channel: " + channelManifestUrl(defaultUrl, channel));
    return channel;
}

}  // namespace

int launcherMain(int argc, char** argv) {
    ignoreBrokenPipes();

    const std::string program = argc > 0 ? argv[0] : "quillhaven-launcher";
    const std::vector<std::string> args = commandLineArguments(argc, argv);
    auto parsed = parseOptions(program, args);
    if (auto* exit = std::get_if<ExitWith>(&parsed)) {
        (void)writeToError(exit->message);
        return exit->status;
    }
    Options& opts = std::get<Options>(parsed);
    // Before anything touches the data folder: asking for the version changes nothing.
    if (opts.version) return writeToOutput(std::string(kLauncherVersion) + "\n") ? 0 : 1;

    OsSystem sys;
    std::string dir = opts.dir.empty() ? dataDir(sys) : opts.dir;
    if (auto abs = absPath(dir)) dir = std::move(*abs);
    if (auto made = makeDirs(dir); !made) {
        complain(made.error());
        return 1;
    }
    // The icon the launcher installs beside itself marks its windows.
    const DataFolder folder(dir);
    useWindowIcon(folder.icon());
    // Launchers started by another launcher add to its log.
    if (auto log = openLog(folder.log(), opts.updated || opts.noInstall)) setLogFile(std::move(*log));
    logLine("Quillhaven launcher " + std::string(kLauncherVersion) + " (" + std::string(kTargetOs) + ")");

    std::string exe;
    if (auto own = ownExecutable())
        exe = std::move(*own);
    else
        logLine("can't tell where the launcher is (" + own.error().text() + "): it won't install or update itself");

    if (!exe.empty() && !opts.noInstall && !sameDir(kTargetOs, dirName(exe), dir)) {
        // The installed copy's status is the player's answer: a failure or a
        // stop there is one here too.
        if (auto status = setUp(sys, exe, dir, !opts.dir.empty(), args)) {
            closeLog();
            return *status;
        }
    }

    const Launch l{.dir = dir,
                   .manifestUrl = opts.manifest,
                   .channel = followedChannel(sys, dir, opts.channel, opts.manifest),
                   .useConsole = opts.console,
                   .gameArgs = std::move(opts.rest),
                   .exe = std::move(exe),
                   .launcherArgs = args,
                   .updated = opts.updated,
                   .repair = opts.repair};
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
    return l.handedOverStatus.value_or(0);
}

}  // namespace quillhaven
