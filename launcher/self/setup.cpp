#include "launcher/self/setup.h"

#include <cerrno>

#include "launcher/base/settings.h"
#include "launcher/base/text.h"
#include "launcher/install/data_folder.h"
#include "launcher/platform/files.h"
#include "launcher/platform/lock.h"
#include "launcher/platform/log.h"
#include "launcher/self/selfupdate.h"
#include "launcher/self/shortcuts.h"

namespace quillhaven {

namespace {

Result<> copyAll(int from, const std::string& fromPath, int to, const std::string& toPath) {
    char buf[65536];
    while (size_t n = TRY(readSome(from, buf, sizeof buf, fromPath))) TRY(writeAll(to, std::string_view(buf, n), toPath));
    return {};
}

// Absolute, links resolved where the folder exists, cleaned: each step that
// can't be done leaves the path as the step before made it.
std::string normalDir(const std::string& path) {
    std::string p = path;
    if (auto abs = absPath(p)) p = *abs;
    if (auto real = realPath(p)) p = *real;
    return cleanPath(p);
}

}  // namespace

std::string launcherName(std::string_view os) {
    return os == "windows" ? "QuillhavenLauncher.exe" : "quillhaven-launcher";
}

bool sameDir(std::string_view os, const std::string& a, const std::string& b) {
    std::string na = normalDir(a), nb = normalDir(b);
    if (os == "windows") return equalFold(na, nb);
    return na == nb;
}

Result<std::string> installSelf(System& sys, std::string_view os, const std::string& exe,
                                const std::string& dir) {
    std::string target = joinPath(dir, launcherName(os));
    Fd source = TRY(openForReading(exe));
    TempFile tmp = TRY(createTemp(dir, "launcher-"));

    Result<> copied = copyAll(source.get(), exe, tmp.fd.get(), tmp.path);
    Result<> closed = tmp.fd.close(tmp.path);
    if (copied && !closed) copied = closed;
    if (copied) copied = changeMode(tmp.path, kExecutablePermissions);
    // On disk before it has the launcher's name, which must never lead to an
    // empty file after a power cut.
    if (copied) copied = sys.syncFile(tmp.path);
    if (copied) copied = sys.rename(tmp.path, target);
    if (!copied) {
        (void)sys.removeFile(tmp.path);
        return fail(std::move(copied).error());
    }
    return target;
}

std::optional<int> setUp(System& sys, const std::string& exe, const std::string& dir, bool dirGiven,
                         const std::vector<std::string>& launcherArgs) {
    auto installed = [&]() -> Result<std::string> {
        // One launcher at a time puts its copy in place; its temporary file
        // then counts among the leftovers an install may clear.
        const DataLock lock = TRY(lockDataFolder(dir));
        // A copy cut off by a power cut, and whatever else a stopped
        // launcher left, goes even when no update follows.
        clearTemporaryFiles(DataFolder(dir));
        return installSelf(sys, kTargetOs, exe, dir);
    }();
    if (!installed) {
        logLine("couldn't put the launcher in " + dir + " (" + installed.error().text() + "): running from " + exe);
        return std::nullopt;
    }
    logLine("installed the launcher: " + *installed);

    std::vector<std::string> shortcutArgs;
    if (dirGiven) shortcutArgs.push_back("--dir=" + dir);
    if (auto made = makeShortcuts(sys, kTargetOs, *installed, dir, shortcutArgs); !made)
        logLine("no shortcut (" + made.error().text() + ")");

    auto status = sys.startLauncher(*installed, with("--no-install", launcherArgs));
    if (!status) {
        logLine("the installed launcher didn't start (" + status.error().text() + "): running from " + exe);
        return std::nullopt;
    }
    return *status;
}

}  // namespace quillhaven
