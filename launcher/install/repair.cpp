#include "launcher/install/repair.h"

#include "launcher/archive/extract.h"
#include "launcher/chunks/assembly.h"
#include "launcher/chunks/index_repair.h"
#include "launcher/install/install.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

// Moves each file and link of the unpacked tree from into its place below
// versionDir, leaving alone what only versionDir holds: a player's own
// files stay.
Result<int> mergeInto(System& sys, const std::string& from, const std::string& versionDir,
                      const std::string& below = "") {
    int moved = 0;
    for (const FolderEntry& e : TRY(listFolder(joinPath(from, below)))) {
        const std::string name = below.empty() ? e.name : below + "/" + e.name;
        if (e.folder) {
            moved += TRY(mergeInto(sys, from, versionDir, name));
            continue;
        }
        TRY(checkStop());
        const std::string path = TRY(inside(versionDir, name));
        TRY(clearWay(versionDir, path));
        TRY(sys.rename(joinPath(from, name), path));
        ++moved;
    }
    return moved;
}

// The whole build unpacked from its archive again, over the installed one.
Result<> repairFromArchive(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                           const Build& build) {
    progress.status("Downloading Quillhaven " + version + "...");
    TRY(unpackBuild(sys, dir, version, progress, build));
    const std::string staging = stagingPath(dir, version);
    const StagingGuard guard{sys, staging};
    const std::string versionDir = joinPath(dir, "versions", version);
    // On disk before any is renamed over an installed file: a power cut may
    // keep a rename and lose the bytes renamed.
    TRY(sys.syncFileSystem(staging));
    const int moved = TRY(mergeInto(sys, staging, versionDir));
    TRY(sys.syncFileSystem(versionDir));
    logLine("put back the " + std::to_string(moved) + " files of Quillhaven " + version + " from its archive");
    return {};
}

}  // namespace

Result<> repair(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                const Build& build) {
    if (build.index) {
        auto repaired = repairFromIndex(sys, dir, version, progress, build);
        if (repaired) return {};
        // A stop is the player's, not a reason to download the whole build.
        TRY(checkStop());
        logLine("repairing from the index failed (" + repaired.error().text() + "): using the archive");
    } else {
        logLine("the manifest gives Quillhaven " + version + " no index: using the archive");
    }
    return repairFromArchive(sys, dir, version, progress, build);
}

}  // namespace quillhaven
