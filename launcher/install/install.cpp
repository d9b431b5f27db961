#include "launcher/install/install.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "launcher/archive/unpack.h"
#include "launcher/base/settings.h"
#include "launcher/base/text.h"
#include "launcher/install/channel_record.h"
#include "launcher/install/install_id.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"
#include "launcher/transfer/checksum.h"
#include "launcher/transfer/download.h"

namespace quillhaven {

namespace {

// current holds one short line; anything longer is no version.
constexpr size_t kCurrentLimit = 4096;
// "download-" + 64 hexadecimal digits + ".part".
constexpr size_t kPartialNameSize = 9 + 64 + 5;

}  // namespace

std::string installed(const std::string& dir) {
    auto text = readRegularFile(joinPath(dir, "current"), kCurrentLimit);
    if (!text) return "";
    const std::string version(trimSpace(*text));
    if (version.empty()) return "";
    // Anyone can write current: it must never lead out of versions/.
    if (!isPlainVersion(version)) {
        logLine("ignoring current: " + quote(version) + " is not a plain version name");
        return "";
    }
    if (!isDir(joinPath(dir, "versions", version))) return "";
    return version;
}

Result<> checkRunnable(const std::string& buildDir, std::string_view runPath) {
    const std::string name(runPath.empty() ? kDefaultRunName : runPath);
    const std::string root = cleanPath(buildDir);
    const std::string exe = joinPath(root, name);
    auto outside = [&] { return fail("the game's executable " + name + " lies outside its build"); };
    if (!exe.starts_with(root + "/")) return outside();
    auto info = fileInfo(exe);
    if (!info) return fail("the download has no " + name);
    // A link may lead anywhere; the game is the build's own file or nothing.
    auto realExe = realPath(exe), realRoot = realPath(root);
    if (!realExe || !realRoot || !realExe->starts_with(*realRoot + "/")) return outside();
    if (info->kind != FileKind::file) return fail("the game's executable " + name + " is not a file");
    if (kTargetOs != "windows" && !info->executable)
        return fail("the game's executable " + name + " is not marked executable");
    return {};
}

void removeLeftovers(const std::string& dir) {
    const std::string versions = joinPath(dir, "versions");
    if (const auto entries = listFolder(versions)) {
        for (const FolderEntry& e : *entries)
            if (e.folder ? e.name.ends_with(".partial") : isTempName(e.name, "download-"))
                (void)removeAll(joinPath(versions, e.name));
    }
    // The data folder may hold the player's own things too: only the
    // launcher's temporary files go (a self-update's download among them).
    if (const auto entries = listFolder(dir)) {
        for (const FolderEntry& e : *entries)
            if (!e.folder && (isTempName(e.name, "launcher-") || isTempName(e.name, "download-") ||
                              isTempName(e.name, atomicTempPrefix("current")) ||
                              isTempName(e.name, atomicTempPrefix(kInstallIdName)) ||
                              isTempName(e.name, atomicTempPrefix(kIconName)) ||
                              isTempName(e.name, atomicTempPrefix(kChannelFileName))))
                (void)removeFile(joinPath(dir, e.name));
    }
}

std::optional<std::string> partialDownloadName(std::string_view sha256) {
    std::string lower(sha256);
    for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    if (!isSha256Hex(lower)) return std::nullopt;
    return "download-" + lower + ".part";
}

void removePartialDownloads(const std::string& versionsDir, std::string_view keep) {
    const auto entries = listFolder(versionsDir);
    if (!entries) return;
    for (const FolderEntry& e : *entries) {
        const bool partial = e.name.size() == kPartialNameSize && e.name.starts_with("download-") &&
                             e.name.ends_with(".part") && partialDownloadName(e.name.substr(9, 64));
        if (!e.folder && partial && e.name != keep) (void)removeFile(joinPath(versionsDir, e.name));
    }
}

namespace {

// Removes the downloaded archive on every way out of install, or sooner.
struct RemoveOnExit {
    std::string path;
    void remove() {
        if (!path.empty()) (void)removeFile(path);
        path.clear();
    }
    ~RemoveOnExit() { remove(); }
};

}  // namespace

Result<> unpackBuild(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                     const Build& build) {
    if (!isPlainVersion(version)) return fail("bad version in the manifest: " + quote(version));
    const std::string versions = joinPath(dir, "versions");
    TRY(makeDirs(versions));
    Sha256 digest = TRY(Sha256::start(build.url));
    RemoveOnExit archive;
    // Kept under its build's hash between starts, so that a download stopped
    // half-way continues where it was; another build's is garbage.
    const std::optional<std::string> partial = partialDownloadName(build.sha256);
    removePartialDownloads(versions, partial.value_or(""));
    if (partial) {
        const std::string path = joinPath(versions, *partial);
        TRY(resumeDownload(sys.http(), build.url, path, progress, &digest));
        archive.path = path;
    } else {
        archive.path = TRY(download(sys.http(), build.url, versions, progress, &digest));
    }

    progress.status("Checking the download...");
    // Hashed while it was written, which spares reading the whole file back.
    // A damaged download goes with the rest: continuing it would never mend it.
    TRY(checkDigest(TRY(digest.hex()), build.sha256));

    progress.status("Unpacking...");
    const std::string staging = joinPath(versions, version + ".partial");
    (void)sys.removeAll(staging);
    auto unpacked = unpack(archive.path, build.url, staging, Afterwards::removed);
    if (!unpacked) {
        (void)sys.removeAll(staging);
        return fail(std::move(unpacked).error());
    }
    for (const SkippedLink& link : *unpacked) logLine("skipped " + describe(link));
    return {};
}

Result<> install(System& sys, const std::string& dir, const std::string& version,
                 Progress& progress, const Build& build) {
    TRY(unpackBuild(sys, dir, version, progress, build));
    return moveIntoPlace(sys, dir, version, joinPath(dir, "versions", version + ".partial"), build.run);
}

Result<> moveIntoPlace(System& sys, const std::string& dir, const std::string& version, const std::string& staging,
                       std::string_view runPath) {
    const std::string versions = joinPath(dir, "versions");
    // current must never name a build that can't start: the previous one,
    // which would be pruned away soon, is the player's only game then.
    if (auto runs = checkRunnable(staging, runPath); !runs) {
        (void)sys.removeAll(staging);
        return runs;
    }

    // The last moment a stop leaves everything as it was; from here on the
    // install is finished, which takes little time.
    if (auto stopped = checkStop(); !stopped) {
        (void)sys.removeAll(staging);
        return stopped;
    }
    // No version's name may ever lead to files that still live only in
    // memory: after a power cut a file system may keep the rename and lose
    // the bytes, and a build of empty files would be switched back to as a
    // kept version, never repaired. One flush of the whole file system costs
    // far less than one per file.
    TRY(sys.syncFileSystem(staging));
    const std::string final = joinPath(versions, version);
    TRY(makeDirs(versions));
    (void)sys.removeAll(final);
    // A staging folder left by a failed rename is cleared by the next install.
    TRY(sys.rename(staging, final));
    // current must never name a version whose rename is still in memory:
    // after a power cut that name would lead nowhere. Little is left to
    // write by now.
    TRY(sys.syncFileSystem(final));
    // Atomic, so that a crash never leaves a half-written record behind.
    TRY(sys.writeFileAtomic(joinPath(dir, "current"), version + "\n"));
    prune(versions, version);
    return {};
}

Result<bool> reuseKept(System& sys, const std::string& dir, const std::string& version, std::string_view runPath) {
    const std::string versions = joinPath(dir, "versions");
    const std::string kept = joinPath(versions, version);
    if (!isPlainVersion(version) || !isDir(kept) || !checkRunnable(kept, runPath)) return false;
    logLine("Quillhaven " + version + " is still installed: switching back to it");
    TRY(sys.writeFileAtomic(joinPath(dir, "current"), version + "\n"));
    prune(versions, version);
    return true;
}

namespace {

struct Candidate {
    std::string name;
    std::optional<std::chrono::system_clock::time_point> modified;  // none when its details couldn't be read
};

bool newer(const Candidate& a, const Candidate& b) {
    if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
    return *a.modified > *b.modified;
}

}  // namespace

void prune(const std::string& versionsDir, const std::string& keep) {
    const auto entries = listFolder(versionsDir);
    if (!entries) return;
    std::vector<Candidate> candidates;
    for (const FolderEntry& e : *entries) {
        if (!e.folder || e.name == keep || e.name.ends_with(".partial")) continue;
        if (auto info = fileInfo(joinPath(versionsDir, e.name), Links::keep))
            candidates.push_back({e.name, info->modified});
        else
            candidates.push_back({e.name, std::nullopt});
    }
    std::stable_sort(candidates.begin(), candidates.end(), newer);
    for (size_t i = 1; i < candidates.size(); ++i) (void)removeAll(joinPath(versionsDir, candidates[i].name));
}

}  // namespace quillhaven
