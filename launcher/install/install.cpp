/*
 * Finds the current version, checks that a build's executable is its own, and clears old versions
 * away. installedVersion accepts the text of current only as a plain version name whose folder
 * exists, and installed turns its answer into text. prune doesn't read current: it keeps what its
 * caller names, so the caller must pass the version in use.
 */
#include "launcher/install/install.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "launcher/base/settings.h"
#include "launcher/base/text.h"
#include "launcher/platform/files.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

// current holds one short line; anything longer is no version.
constexpr size_t kCurrentLimit = 4096;

}  // namespace

std::optional<VersionName> installedVersion(const DataFolder& folder) {
    auto text = readRegularFile(folder.current(), kCurrentLimit);
    // An unreadable or blank current gives none without a log line; only a refused name is logged.
    if (!text) return std::nullopt;
    const std::string_view version = trimSpace(*text);
    if (version.empty()) return std::nullopt;
    // Anyone can write current: it must never lead out of versions/.
    auto v = VersionName::of(version);
    if (!v) {
        logLine("ignoring current: " + quote(version) + " is not a plain version name");
        return std::nullopt;
    }
    if (!isDir(folder.version(*v))) return std::nullopt;
    return std::move(*v);
}

std::string installed(const std::string& dir) {
    auto v = installedVersion(DataFolder(dir));
    return v ? v->text() : "";
}

Result<> checkRunnable(const std::string& buildDir, std::string_view runPath, Checking checking) {
    const std::string name(runPath.empty() ? kDefaultRunName : runPath);
    const std::string root = cleanPath(buildDir);
    const std::string exe = joinPath(root, name);
    auto outside = [&] { return fail("the game's executable " + name + " lies outside its build"); };
    // The slash keeps out neighbours: "/g/1.20/game" starts with "/g/1.2" but not with "/g/1.2/".
    if (!exe.starts_with(root + "/")) return outside();
    auto info = fileInfo(exe);
    if (!info) return fail(checking == Checking::download ? "the download has no " + name : name + " is missing");
    // A link may lead anywhere; the game is the build's own file or nothing.
    auto realExe = realPath(exe), realRoot = realPath(root);
    // The root is resolved as well: if a folder above the build is a link, a resolved exe would
    // never start with the unresolved root.
    if (!realExe || !realRoot || !realExe->starts_with(*realRoot + "/")) return outside();
    if (info->kind != FileKind::file) return fail("the game's executable " + name + " is not a file");
    // Windows has no executable permission bit to test.
    if (kTargetOs != "windows" && !info->executable)
        return fail("the game's executable " + name + " is not marked executable");
    return {};
}

namespace {

struct Candidate {
    std::string name;
    std::optional<std::chrono::system_clock::time_point> modified;  // none when its details couldn't be read
};

bool newer(const Candidate& a, const Candidate& b) {
    // An entry with a known time comes before one without, and two without are equal, which keeps
    // the strict ordering stable_sort requires.
    if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
    return *a.modified > *b.modified;
}

}  // namespace

void prune(const DataFolder& folder, const VersionName& keep) {
    const std::string versionsDir = folder.versions();
    const auto entries = listFolder(versionsDir);
    if (!entries) return;
    std::vector<Candidate> candidates;
    for (const FolderEntry& e : *entries) {
        if (!e.folder || keep == e.name || isStagingName(e.name)) continue;
        if (auto info = fileInfo(joinPath(versionsDir, e.name), Links::keep))
            candidates.push_back({e.name, info->modified});
        else
            candidates.push_back({e.name, std::nullopt});
    }
    std::stable_sort(candidates.begin(), candidates.end(), newer);
    // Starts at 1 because candidate 0, the most recently modified, stays beside keep. If keep is
    // 1.4 and the others are 1.3, 1.2 and 1.1 from newest to oldest, 1.2 and 1.1 go. With one
    // candidate or none, nothing does.
    for (size_t i = 1; i < candidates.size(); ++i) {
        (void)removeAll(joinPath(versionsDir, candidates[i].name));
        // A folder whose name is no version name is removed too, but no record path can be formed
        // for it.
        if (auto v = VersionName::of(candidates[i].name)) (void)removeFile(folder.record(*v));
    }
}

}  // namespace quillhaven
