// The update-and-launch decision, and the hand-over to a newer launcher.
#include "launcher/app/run.h"

#include "launcher/app/rollout.h"
#include "launcher/app/start.h"
#include "launcher/base/settings.h"
#include "launcher/install/data_folder.h"
#include "launcher/install/install.h"
#include "launcher/install/make_version.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/lock.h"
#include "launcher/platform/log.h"
#include "launcher/self/selfupdate.h"
#include "launcher/ui/ui.h"

namespace quillhaven {

namespace {

// The progress display of one update, the game's or the launcher's own,
// opened when first needed: for the download, or sooner when this launcher
// has to wait for another one.
class UpdateProgress : public Progress {
public:
    UpdateProgress(bool useConsole, std::string title) : useConsole_(useConsole), title_(std::move(title)) {}
    ~UpdateProgress() override { close(); }

    void fraction(int64_t done, int64_t total, Work work) override { sink().fraction(done, total, work); }
    void status(std::string_view text) override { sink().status(text); }
    void close() {
        if (shown_.sink) shown_.close();
        shown_ = {};
    }

private:
    Progress& sink() {
        if (!shown_.sink) {
            if (useConsole_)
                shown_ = {std::make_unique<Console>(), [] {}};
            else
                shown_ = newWindow(title_);
        }
        return *shown_.sink;
    }

    bool useConsole_;
    std::string title_;
    ProgressWindow shown_;
};

}  // namespace

bool Launch::updateSelf(System& sys, const std::optional<LauncherInfo>& info) const {
    // The launcher a self-update started never updates itself again.
    if (exe.empty() || updated || !info || info->version.empty() || info->version == kLauncherVersion ||
        kLauncherVersion == "dev")
        return false;
    logLine("updating the launcher: " + std::string(kLauncherVersion) + " -> " + info->version);
    Result<> replaced;
    {
        UpdateProgress progress(useConsole, "Quillhaven launcher " + info->version);
        const StopSignals stopOnSignal;
        // One launcher at a time replaces the installed one; its download
        // then counts among the leftovers an install may clear, and so do
        // those of a self-update that was killed.
        if (auto lock = lockDataFolder(dir, [&] { progress.status("Waiting for another launcher to finish..."); })) {
            clearTemporaryFiles(DataFolder(dir));
            replaced = selfUpdate(sys, *info, exe, progress);
        } else {
            replaced = fail(std::move(lock).error());
        }
        // The window is gone before the new launcher opens its own.
    }
    // A stop is the caller's to report.
    if (stopSignal() != 0) return false;
    if (auto& r = replaced; !r) {
        logLine("the launcher couldn't update itself (" + r.error().text() + "): going on with " +
                std::string(kLauncherVersion));
        return false;
    }
    logLine("the launcher is now " + info->version + ": starting it");
    auto status = sys.startLauncher(exe, with("--updated", launcherArgs));
    if (!status) {
        logLine("the new launcher didn't start (" + status.error().text() + "): going on with " +
                std::string(kLauncherVersion));
        // Every later start, the desktop entry's too, would fail the same way.
        const auto lock = lockDataFolder(dir);
        if (auto back = putPreviousBack(sys, exe); back)
            logLine("put launcher " + std::string(kLauncherVersion) + " back in place");
        else
            logLine("couldn't put launcher " + std::string(kLauncherVersion) + " back (" + back.error().text() + ")");
        return false;
    }
    // The previous launcher was kept only for that; Windows keeps it until
    // the next update, as it may still be running from it.
    if (kTargetOs != "windows") (void)sys.removeFile(oldExe(exe));
    handedOverStatus = *status;
    return true;
}

namespace {

// The installed version, when there is one.
using Installed = std::optional<VersionName>;

// Whether version is installed as had and its executable can run: a
// damaged install counts as none, so that it is made again.
bool upToDate(const Launch& l, const Installed& had, const VersionName& version, const Build& build) {
    if (had != version) return false;
    auto runs = checkRunnable(DataFolder(l.dir).version(version), build.run, Checking::installed);
    if (!runs) logLine("Quillhaven " + version.text() + " is damaged (" + runs.error().text() + "): repairing it");
    return runs.has_value();
}

// Makes the version unless, by the time this launcher holds the data
// folder, it is the installed one already (another launcher put it there).
// had becomes what is installed then.
Result<> update(const Launch& l, System& sys, const VersionName& version, const Build& build,
                UpdateProgress& progress, Installed& had) {
    const DataLock lock =
        TRY(lockDataFolder(l.dir, [&] { progress.status("Waiting for another launcher to finish..."); }));
    const DataFolder folder(l.dir);
    had = installedVersion(folder);
    if (had == version && checkRunnable(folder.version(version), build.run, Checking::installed)) return {};
    logLine("installing " + version.text() + " (had " + quote(had ? had->text() : "") + ")");
    clearLeftovers(folder, version);
    progress.status("Downloading Quillhaven " + version.text() + "...");
    return makeVersion(sys, folder, version, build, progress);
}

// Clears what an update killed after its version was in place left (a
// staging folder, a half-written record, the fetched chunks of earlier
// launchers), unless another launcher is at work, which clears them itself.
void removeUpdateLeftovers(const Launch& l) {
    const DataFolder folder(l.dir);
    if (!leftoversFound(folder)) return;
    auto lock = tryLockDataFolder(l.dir);
    if (!lock || !*lock) return;
    clearLeftovers(folder, std::nullopt);
}

// Checks the installed version against what it was made from and puts
// back what differs; a failure is logged, and the game starts as it is.
void repairInstalled(const Launch& l, System& sys, const VersionName& version, const Build& build) {
    UpdateProgress progress(l.useConsole, "Quillhaven " + version.text());
    Result<> repaired;
    {
        const StopSignals stopOnSignal;
        if (auto lock = lockDataFolder(l.dir, [&] { progress.status("Waiting for another launcher to finish..."); })) {
            const DataFolder folder(l.dir);
            clearLeftovers(folder, version);
            repaired = makeVersion(sys, folder, version, build, progress);
        } else {
            repaired = fail(std::move(lock).error());
        }
    }
    progress.close();
    if (repaired) logLine("checked Quillhaven " + version.text());
    else logLine("repair failed (" + repaired.error().text() + ")");
}

// The rest of run, once the manifest to follow is known (or not).
Result<> follow(const Launch& l, System& sys, const Result<Manifest>& manifest) {
    const DataFolder folder(l.dir);
    Installed had = installedVersion(folder);
    if (!manifest) {
        logLine("no usable manifest (" + manifest.error().text() + ")");
        if (had) return start(sys, folder, *had, "", l.gameArgs);
        return fail(Error::wrap(
            "Couldn't get the current version from the update server, and the game isn't installed yet.\n\n",
            manifest.error()));
    }
    if (l.updateSelf(sys, manifest->launcher)) return {};
    TRY(checkStop());

    auto release = chooseRelease(sys, l.dir, *manifest, kTargetOs);
    if (!release) {
        if (!had) return fail(Error::wrap("Couldn't install Quillhaven:\n\n", release.error()));
        logLine(release.error().text() + ": starting " + had->text());
        return start(sys, folder, *had, "", l.gameArgs);
    }
    auto entry = release->files.find(std::string(kTargetOs));
    if (entry == release->files.end()) {
        const std::string missing = "There's no build of Quillhaven for " + std::string(kTargetOs) + " yet.";
        if (!had) return fail(missing);
        // A slip in the manifest must not lock out players who have the game.
        logLine(missing + " Starting " + had->text() + ".");
        return start(sys, folder, *had, "", l.gameArgs);
    }
    const Build& build = entry->second;
    // It names folders and records; "..", say, would name the data folder itself.
    auto named = VersionName::of(release->version);
    if (!named) {
        const Error bad("bad version in the manifest: " + quote(release->version));
        if (!had) return fail(Error::wrap("Couldn't install Quillhaven " + release->version + ":\n\n", bad));
        logLine("update failed (" + bad.text() + "): starting " + had->text());
        return start(sys, folder, *had, "", l.gameArgs);
    }
    const VersionName& version = *named;
    if (upToDate(l, had, version, build)) {
        removeUpdateLeftovers(l);
        if (l.repair) {
            repairInstalled(l, sys, version, build);
            TRY(checkStop());
        }
        return start(sys, folder, *had, build.run, l.gameArgs);
    }

    UpdateProgress progress(l.useConsole, "Quillhaven " + version.text());
    Result<> installedNow;
    {
        const StopSignals stopOnSignal;
        installedNow = update(l, sys, version, build, progress, had);
    }
    // The window is gone before the game starts or an error is shown.
    progress.close();
    // Stopped: nothing more happens, the game included.
    TRY(checkStop());
    if (installedNow) {
        auto started = start(sys, folder, version, build.run, l.gameArgs);
        if (started || !had || had == version) return started;
        // Checked as it was, a build may still not start here (a folder
        // mounted noexec, a library the system lacks): the previous build is
        // kept for that.
        logLine("Quillhaven " + version.text() + " didn't start (" + started.error().text() + "): starting " + had->text());
        return start(sys, folder, *had, "", l.gameArgs);
    }
    if (had) {
        logLine("update failed (" + installedNow.error().text() + "): starting " + had->text());
        return start(sys, folder, *had, "", l.gameArgs);
    }
    return fail(Error::wrap("Couldn't install Quillhaven " + version.text() + ":\n\n", installedNow.error()));
}

}  // namespace

Result<> run(const Launch& l, System& sys) {
    const FollowedManifest followed = fetchFollowedManifest(sys.http(), l.manifestUrl, l.channel);
    auto ran = follow(l, sys, followed.manifest);
    // A stop is reported as it is.
    if (!ran && followed.defaultStandsIn && stopSignal() == 0)
        return fail(withChannelStandIn(ran.error(), l.channel));
    return ran;
}

}  // namespace quillhaven
