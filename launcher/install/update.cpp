#include "launcher/install/update.h"

#include "launcher/chunks/kept.h"
#include "launcher/chunks/patch.h"
#include "launcher/install/install.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"

namespace quillhaven {

Result<> patchInstall(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build) {
    const BuildIndex index = TRY(patchBuild(sys, dir, version, progress, build));
    TRY(moveIntoPlace(sys, dir, version, build.run));
    keepIndex(sys, dir, version, index);
    return {};
}

Result<> installBuild(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                      const Build& build) {
    bool patched = false;
    if (build.index && patchableVersionFound(dir)) {
        auto done = patchInstall(sys, dir, version, progress, build);
        TRY(checkStop());
        if (done) patched = true;
        else logLine("patching failed (" + done.error().text() + "): downloading the whole build");
    }
    if (!patched) {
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
