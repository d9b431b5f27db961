#include "launcher/install/make_version.h"

#include <algorithm>
#include <optional>

#include "launcher/base/text.h"
#include "launcher/chunks/chunk_fetch.h"
#include "launcher/install/archive_build.h"
#include "launcher/install/assemble.h"
#include "launcher/install/install.h"
#include "launcher/install/version_record.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

// Removes the staging folder on every way out but the one that clears path.
struct StagingGuard {
    System& sys;
    std::string path;
    ~StagingGuard() {
        if (!path.empty()) (void)sys.removeAll(path);
    }
};

// Whether a failure is the network's: then the archive is out of reach too.
bool offline(const Error& e) { return e.code() == HttpFailure::noConnection; }

// The publisher's index of the build, marked as what the version came from.
Result<BuildIndex> buildIndex(System& sys, const Build& build) {
    BuildIndex index = TRY(fetchIndex(sys.http(), *build.index));
    index.from = lowerAscii(build.index->sha256);
    return index;
}

class VersionMaker {
public:
    VersionMaker(System& sys, const DataFolder& folder, const VersionName& v, const Build& build, Progress& progress)
        : sys_(sys), folder_(folder), v_(v), build_(build), progress_(progress), dir_(folder.version(v)),
          staging_(folder.staging(v)) {}

    Result<> make() {
        const bool there = isDir(dir_);
        std::optional<SharedIndex> record = there ? readRecord(folder_, v_) : std::nullopt;
        const bool current = installedVersion(folder_) == v_;
        const bool same = record && cameFrom(**record, build_);
        // A version the launcher made, or the player's current one, holds the
        // player's files too: it is made again where it is, file by file.
        if (there && (record || current)) {
            if (!same)
                logLine(record ? "Quillhaven " + v_.text() + " is not the build the manifest names: making it again"
                               : "Quillhaven " + v_.text() + " has no record of what it was made from: checking it");
            return inPlace(record, same, current);
        }
        // A folder of unknown origin is replaced whole.
        if (there) logLine("replacing versions/" + v_.text() + ", of unknown origin");
        return moveIntoPlace(TRY(makeInStaging()));
    }

private:
    // Makes the version where it is: only what differs from the build is
    // written, the files only the old build had go, and the player's stay.
    // From the very build, an intact kept folder fetches and writes nothing.
    Result<> inPlace(const std::optional<SharedIndex>& record, bool same, bool current) {
        progress_.status("Checking Quillhaven " + v_.text() + "...");
        (void)sys_.removeAll(staging_);
        StagingGuard guard{sys_, staging_};
        std::optional<SharedIndex> target;
        if (same) target = *record;
        std::optional<ChunkStore> store;
        if (build_.index) {
            // A record of the archive is no guide to the store's chunks.
            if (!target || (*target)->from != lowerAscii(build_.index->sha256)) {
                auto index = buildIndex(sys_, build_);
                if (!index && offline(index.error())) return fail(std::move(index).error());
                if (index) target = std::make_shared<const BuildIndex>(std::move(*index));
                else logLine("checking Quillhaven " + v_.text() + " without its index (" + index.error().text() + ")");
            }
            if (target && (*target)->from == lowerAscii(build_.index->sha256))
                store.emplace(ChunkStore{sys_.http(), build_.index->store, "repairing",
                                         "Repairing Quillhaven " + v_.text() + "..."});
        }
        ChunkSources seeds;
        // The version's own files where its record puts them, for what moved.
        if (record && !same) seeds.addVersion(dir_, *record);
        addRecordedVersions(seeds, folder_, v_);
        auto written = target ? assemble(sys_, **target, dir_, Into::version, staging_, seeds,
                                         store ? &*store : nullptr, progress_)
                              : Result<std::vector<std::string>>(fail("no record"));
        if (!written) {
            TRY(checkStop());
            // The archive would meet the same network, or the same link.
            if (offline(written.error()) || written.error().is(std::errc::too_many_symbolic_link_levels))
                return fail(std::move(written).error());
            if (store) logLine("repairing from the index failed (" + written.error().text() + "): using the archive");
            else if (!build_.index) logLine("the manifest gives Quillhaven " + v_.text() + " no index: using the archive");
            // The archive's files, unpacked beside the version, are the seed
            // of what differs.
            const std::string unpacked = joinPath(staging_, "archive");
            auto fromArchive = unpackArchive(sys_, folder_, build_, unpacked, progress_);
            if (!fromArchive) return fail(std::move(fromArchive).error());
            target = std::make_shared<const BuildIndex>(std::move(*fromArchive));
            ChunkSources archive;
            archive.addVersion(unpacked, *target);
            written = assemble(sys_, **target, dir_, Into::version, staging_, archive, nullptr, progress_);
            if (!written) return fail(std::move(written).error());
        }
        for (const std::string& path : *written) logLine("repaired " + path);
        if (record && !same) removeOldBuildsFiles(**record, **target);
        if (!written->empty() || !same) TRY(sys_.syncFileSystem(dir_));
        if (!same || target->get() != record->get()) keepRecord(sys_, folder_, v_, **target);
        if (!current) {
            // current must never name a build that can't start.
            TRY(checkRunnable(dir_, build_.run));
            if (same) logLine("Quillhaven " + v_.text() + " is still installed: switching back to it");
            TRY(sys_.writeFileAtomic(folder_.current(), v_.text() + "\n"));
        }
        prune(folder_, v_);
        return {};
    }

    // Removes what the version's old build had and the new one doesn't: the
    // rest of what the folder holds beside the build is the player's.
    void removeOldBuildsFiles(const BuildIndex& old, const BuildIndex& now) {
        std::vector<std::string> kept;
        for (const IndexFile& f : now.files) kept.push_back(cleanPath(f.path));
        for (const IndexLink& l : now.links) kept.push_back(cleanPath(l.path));
        std::sort(kept.begin(), kept.end());
        const auto remove = [&](const std::string& path) {
            if (std::binary_search(kept.begin(), kept.end(), cleanPath(path))) return;
            auto at = inside(dir_, path);
            if (!at || !refuseLinkedFolder(dir_, *at)) return;
            if (auto info = fileInfo(*at, Links::keep); info && info->kind != FileKind::folder) (void)removeFile(*at);
        };
        for (const IndexFile& f : old.files) remove(f.path);
        for (const IndexLink& l : old.links) remove(l.path);
    }

    // The build made in the staging folder, from the store and the seeds
    // or else from the archive; its record.
    Result<BuildIndex> makeInStaging() {
        if (build_.index) {
            doing_ = "installing from the chunk store";
            auto made = fromStore();
            if (made) return made;
            TRY(checkStop());
            if (offline(made.error())) return made;
            logLine(doing_ + " failed (" + made.error().text() + "): downloading the whole build");
            // What the store gave would share the disk with the archive.
            (void)sys_.removeAll(staging_);
        }
        return unpackArchive(sys_, folder_, build_, staging_, progress_);
    }

    Result<BuildIndex> fromStore() {
        const bool patching = recordedVersionFound(folder_, v_);
        doing_ = patching ? "patching" : "installing from the chunk store";
        auto index = std::make_shared<const BuildIndex>(TRY(buildIndex(sys_, build_)));
        if (auto info = fileInfo(staging_, Links::keep); info && info->kind == FileKind::folder) {
            logLine("going on with the install of " + v_.text() + " from the chunk store");
            progress_.status("Checking what is already there...");
        }
        ChunkSources all;
        // A leftover folder of the version may hold the build's files where
        // the index puts them.
        if (isDir(dir_)) all.addVersion(dir_, index);
        addRecordedVersions(all, folder_, v_);
        if (patching) progress_.status("Putting Quillhaven " + v_.text() + " together...");
        const ChunkStore store{sys_.http(), build_.index->store, doing_, ""};
        TRY(assemble(sys_, *index, staging_, Into::staging, staging_, all, &store, progress_));
        return *index;
    }

    // The one ending: the build in staging, once its executable is checked,
    // becomes versions/<v>, flushed to disk, and current names it.
    Result<> moveIntoPlace(const BuildIndex& made) {
        // current must never name a build that can't start: the previous one,
        // which would be pruned away soon, is the player's only game then.
        if (auto runs = checkRunnable(staging_, build_.run); !runs) {
            (void)sys_.removeAll(staging_);
            return runs;
        }
        // The last moment a stop leaves everything as it was; from here on
        // the install is finished, which takes little time.
        TRY(checkStop());
        // No version's name may ever lead to files that still live only in
        // memory: after a power cut a file system may keep the rename and
        // lose the bytes, and a build of empty files would be switched back
        // to as a kept version. One flush of the whole file system costs far
        // less than one per file.
        TRY(sys_.syncFileSystem(staging_));
        (void)sys_.removeAll(dir_);
        // A staging folder left by a failed rename is cleared by the next install.
        TRY(sys_.rename(staging_, dir_));
        // What the version came from is known before current names it: a
        // record lost to a power cut would cost the next switch back a
        // whole build.
        keepRecord(sys_, folder_, v_, made);
        // current must never name a version whose rename is still in memory:
        // after a power cut that name would lead nowhere. Little is left to
        // write by now.
        TRY(sys_.syncFileSystem(dir_));
        // Atomic, so that a crash never leaves a half-written record behind.
        TRY(sys_.writeFileAtomic(folder_.current(), v_.text() + "\n"));
        prune(folder_, v_);
        return {};
    }

    System& sys_;
    const DataFolder& folder_;
    const VersionName& v_;
    const Build& build_;
    Progress& progress_;
    const std::string dir_;
    const std::string staging_;
    std::string doing_;
};

}  // namespace

Result<> makeVersion(System& sys, const DataFolder& folder, const VersionName& v, const Build& build,
                     Progress& progress) {
    return VersionMaker(sys, folder, v, build, progress).make();
}

}  // namespace quillhaven
