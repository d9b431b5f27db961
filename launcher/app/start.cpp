#include "launcher/app/start.h"

#include <cerrno>
#include <unordered_set>

#include "launcher/app/gpu.h"
#include "launcher/base/settings.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/files.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

Result<> spawnGame(System& sys, const std::string& exe, const std::string& versionDir,
                   const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // Checked first so that a missing folder is named as such, not as a
    // missing executable.
    const FileInfo folder = TRY(fileInfo(versionDir));
    if (folder.kind != FileKind::folder) return fail(Error::sys("stat", versionDir, ENOTDIR));

    Fd devNull = TRY(openNullDevice());
    Process game = TRY(sys.spawn(exe, argv,
                                 {.in = devNull.get(), .out = devNull.get(), .err = devNull.get(),
                                  .workDir = versionDir, .env = &env}));
    // Not waited for: the game outlives the launcher.
    game.release();
    return {};
}

}  // namespace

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

Result<> start(System& sys, const DataFolder& folder, const VersionName& version, const std::string& runPath,
               const std::vector<std::string>& gameArgs) {
    const std::string versionDir = folder.version(version);
    const std::string_view name = runPath.empty() ? kDefaultRunName : std::string_view(runPath);
    const std::string exe = joinPath(versionDir, name);
    // The manifest names a file of the build, never a program elsewhere.
    if (!exe.starts_with(versionDir + "/"))
        return fail("Couldn't start the game: the game's executable " + std::string(name) + " lies outside its build");

    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), gameArgs.begin(), gameArgs.end());
    std::vector<std::string> env = sys.environment();
    for (std::string& entry : gpuEnv(sys, kTargetOs)) env.push_back(std::move(entry));

    if (auto r = spawnGame(sys, exe, versionDir, argv, dedupEnv(env)); !r)
        return fail(Error::wrap("Couldn't start the game: ", r.error()));
    logLine("started " + exe);
    return {};
}

}  // namespace quillhaven
