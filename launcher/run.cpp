// The update-and-launch decision, and the hand-over to a newer launcher.
#include "launcher/install.h"
#include "launcher/log.h"
#include "launcher/main.h"
#include "launcher/selfupdate.h"
#include "launcher/settings.h"
#include "launcher/ui.h"

// True means the new launcher has been started and this process must not start the game; false
// covers both "nothing to do" and a failed update, so the caller carries on either way. Versions
// are compared only for equality: with 1.4 running and 1.3 announced, 1.3 is put in place.
bool launch::updateSelf(const HttpClient& client, const std::optional<LauncherInfo>& info) const {
    // The launcher a self-update started never updates itself again.
    if (exe.empty() || updated || !info || info->Version.empty() || info->Version == launcherVersion ||
        launcherVersion == "dev")
        return false;
    logLine("updating the launcher: " + std::string(launcherVersion) + " -> " + info->Version);
    if (auto r = selfUpdate(client, *info, exe); !r) {
        logLine("the launcher couldn't update itself (" + r.error().text() + "): going on with " +
                std::string(launcherVersion));
        return false;
    }
    logLine("the launcher is now " + info->Version + ": starting it");
    if (auto r = startLauncher(exe, with("--updated", launcherArgs)); !r) {
        logLine("the new launcher didn't start (" + r.error().text() + "): going on with " +
                std::string(launcherVersion));
        return false;
    }
    return true;
}

// An empty had means no game is installed, which decides below whether a failure falls back to the
// old game or is returned as an error.
Result<> run(const launch& l) {
    const std::string had = installed(l.dir);
    const HttpClient client = defaultClient();
    auto manifest = fetchManifest(client, l.manifestURL);
    if (!manifest) {
        logLine("no usable manifest (" + manifest.error().text() + ")");
        // Without a manifest there is no Build to take Run from, hence the empty string.
        if (!had.empty()) return start(l.dir, had, "", l.gameArgs);
        return fail(Error::wrap(
            "Couldn't get the current version from the update server, and the game isn't installed yet.\n\n" +
                manifest.error().text(),
            manifest.error()));
    }
    // Comes before the search for a build, so the launcher can update itself even when the
    // manifest has no game for this system.
    if (l.updateSelf(client, manifest->Launcher)) return {};

    auto entry = manifest->Files.find(std::string(targetOS));
    if (entry == manifest->Files.end())
        return fail("There's no build of Quillhaven for " + std::string(targetOS) + " yet.");
    const Build& build = entry->second;
    const std::string& version = manifest->Version;
    // Any difference leads to an install, an older version in the manifest included.
    if (had == version) return start(l.dir, had, build.Run, l.gameArgs);

    logLine("installing " + version + " (had " + quote(had) + ")");
    ProgressWindow progress;
    // The console has nothing to close, but gets an empty function so that progress.close() below
    // works for both kinds.
    if (l.useConsole)
        progress = {std::make_unique<console>(), [] {}};
    else
        progress = newWindow("Quillhaven " + version);
    progress.sink->Status("Downloading Quillhaven " + version + "...");
    auto installedNow = install(client, l.dir, version, *progress.sink, build);
    // The window is gone before the game starts or an error is shown.
    progress.close();
    if (installedNow) return start(l.dir, version, build.Run, l.gameArgs);
    if (!had.empty()) {
        logLine("update failed (" + installedNow.error().text() + "): starting " + had);
        // build.Run belongs to the version that failed to install, so it isn't passed on for the
        // old one.
        return start(l.dir, had, "", l.gameArgs);
    }
    return fail(Error::wrap("Couldn't install Quillhaven " + version + ":\n\n" + installedNow.error().text(),
                            installedNow.error()));
}
