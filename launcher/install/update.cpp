#include "launcher/install/update.h"

#include "launcher/chunks/assembly.h"
#include "launcher/chunks/kept.h"
#include "launcher/chunks/patch.h"
#include "launcher/chunks/store_install.h"
#include "launcher/install/install.h"
#include "launcher/manifest/version_name.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

// The end of an install from chunks: the build put together in staging
// becomes the version, and its index is kept for the next update.
Result<> moveBuiltIntoPlace(System& sys, const std::string& dir, const std::string& version, const Build& build,
                            const std::string& staging, Result<BuildIndex> built) {
    const BuildIndex index = TRY(std::move(built));
    TRY(moveIntoPlace(sys, dir, version, staging, build.run));
    keepIndex(sys, dir, version, index);
    return {};
}

}  // namespace

Result<> patchInstall(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build) {
    return moveBuiltIntoPlace(sys, dir, version, build, stagingPath(dir, version),
                              patchBuild(sys, dir, version, progress, build));
}

Result<> storeInstall(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build) {
    return moveBuiltIntoPlace(sys, dir, version, build, storeStagingPath(dir, version),
                              buildFromStore(sys, dir, version, progress, build));
}

Result<> installBuild(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build) {
    // It names folders below; "..", say, would name the data folder itself.
    if (!isPlainVersion(version)) return fail("bad version in the manifest: " + quote(version));
    bool done = false;
    if (build.index) {
        const bool patching = patchableVersionFound(dir);
        auto tried = patching ? patchInstall(sys, dir, version, progress, build)
                              : storeInstall(sys, dir, version, progress, build);
        TRY(checkStop());
        if (tried) done = true;
        // The archive is out of reach too; what the store gave is kept for the next start.
        else if (!patching && tried.error().code() == HttpFailure::noConnection) return tried;
        else logLine((patching ? "patching failed (" : "installing from the chunk store failed (") +
                     tried.error().text() + "): downloading the whole build");
    }
    if (!done) {
        // What the store gave would share the disk with the archive.
        if (auto cache = ownChunkCache(dir, version)) (void)sys.removeAll(*cache);
        TRY(install(sys, dir, version, progress, build));
        // The next update patches from this one.
        if (build.index) {
            if (auto index = fetchIndex(sys.http(), *build.index)) keepIndex(sys, dir, version, *index);
            else logLine("couldn't keep the index of " + version + " (" + index.error().text() + ")");
        }
    }
    if (auto cache = ownChunkCache(dir, version)) (void)sys.removeAll(*cache);
    pruneIndexes(dir);
    return {};
}

}  // namespace quillhaven
