#include "launcher/self/selfupdate.h"

#include "launcher/base/settings.h"
#include "launcher/base/text.h"
#include "launcher/transfer/checksum.h"
#include "launcher/transfer/download.h"
#include "launcher/install/executable.h"
#include "launcher/platform/files.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

namespace {

// Whether the new launcher at file starts here and is the one announced: a
// file that looks like a program may still not run (built for a newer
// processor, cut short, crashing), and only a run shows it. --version does
// nothing but print the version, which the publisher's checks keep equal to
// the one announced; any other answer is a launcher that would update
// itself again at every start.
Result<> checkAnswer(System& sys, const std::string& file, const std::string& announced) {
    auto answer = sys.askVersion(file);
    if (!answer) return fail(Error::wrap("the new launcher failed to answer --version: ", std::move(answer).error()));
    const std::string_view version = trimSpace(*answer);
    if (version != announced)
        return fail("the new launcher says it is version " + quote(version) + ", not " + quote(announced));
    return {};
}

}  // namespace

Result<> selfUpdate(System& sys, const LauncherInfo& info, const std::string& exe, Progress& progress) {
    auto entry = info.files.find(std::string(kTargetOs));
    if (entry == info.files.end() || entry->second.url.empty() || entry->second.sha256.empty())
        return fail("the manifest has no launcher for " + std::string(kTargetOs));
    const Build& build = entry->second;

    // A launcher takes a while on a slow line: the player sees it at work.
    progress.status("Updating the launcher...");
    // Next to the running executable, so the final rename stays on one file system.
    const std::string file = TRY(download(sys.http(), build.url, dirName(exe), progress));
    auto dropped = [&](Error e) {
        (void)sys.removeFile(file);
        return fail(std::move(e));
    };
    if (auto checked = checkSum(file, build.sha256); !checked) return dropped(checked.error());
    // A file that can't run here must never take the place of one that can.
    if (auto runs = checkExecutableFile(file, kTargetOs); !runs)
        return dropped(Error::wrap("the new launcher is ", runs.error()));
    if (auto made = changeMode(file, kExecutablePermissions); !made) return dropped(made.error());
    if (auto answered = checkAnswer(sys, file, info.version); !answered) return dropped(answered.error());
    // On disk before it has the launcher's name, which must never lead to an
    // empty file after a power cut.
    if (auto flushed = sys.syncFile(file); !flushed) return dropped(flushed.error());

    // Windows keeps the running launcher under oldExe as part of the swap;
    // elsewhere it gets that second name now, so that it can come back when
    // the new one doesn't start.
    const std::string old = oldExe(exe);
    if (kTargetOs != "windows") {
        (void)sys.removeFile(old);
        if (auto kept = sys.link(exe, old); !kept)
            return dropped(Error::wrap("can't keep the previous launcher: ", kept.error()));
    }
    auto replaced = replaceSelf(sys, kTargetOs, exe, file);
    if (!replaced && kTargetOs != "windows") (void)sys.removeFile(old);
    return replaced;
}

Result<> putPreviousBack(System& sys, const std::string& exe) { return sys.rename(oldExe(exe), exe); }

namespace {

// Windows cannot replace a running executable, but it can rename it: the
// running one moves aside under oldExe and the new one takes its name.
Result<> replaceRunningOnWindows(System& sys, const std::string& exe, const std::string& newFile) {
    const std::string old = oldExe(exe);
    if (auto removed = sys.removeFile(old); !removed && !removed.error().is(std::errc::no_such_file_or_directory)) {
        (void)sys.removeFile(newFile);
        return fail(Error::wrap("the previous launcher (" + baseName(old) + ") is still there: ", removed.error()));
    }
    if (auto aside = sys.rename(exe, old); !aside) {
        (void)sys.removeFile(newFile);
        return aside;
    }
    auto moved = sys.rename(newFile, exe);
    if (moved) return {};
    if (auto back = sys.rename(old, exe); !back) {
        // Keep the new file: it and the old one under oldExe are all there is now.
        return fail(moved.error().text() + ", and putting the old launcher back failed too: " +
                    back.error().text());
    }
    (void)sys.removeFile(newFile);
    return moved;
}

}  // namespace

Result<> replaceSelf(System& sys, std::string_view os, const std::string& exe, const std::string& newFile) {
    if (os == "windows") return replaceRunningOnWindows(sys, exe, newFile);
    auto moved = sys.rename(newFile, exe);
    if (!moved) (void)sys.removeFile(newFile);
    return moved;
}

std::string oldExe(const std::string& exe) {
    const size_t slash = exe.rfind('/');
    const size_t elementStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = exe.rfind('.');
    if (dot == std::string::npos || dot < elementStart) dot = exe.size();
    return exe.substr(0, dot) + ".old" + exe.substr(dot);
}

std::vector<std::string> with(std::string first, const std::vector<std::string>& rest) {
    std::vector<std::string> list;
    list.reserve(rest.size() + 1);
    list.push_back(std::move(first));
    list.insert(list.end(), rest.begin(), rest.end());
    return list;
}

}  // namespace quillhaven
