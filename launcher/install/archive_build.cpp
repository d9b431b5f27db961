#include "launcher/install/archive_build.h"

#include <optional>

#include "launcher/archive/unpack.h"
#include "launcher/install/version_record.h"
#include "launcher/platform/files.h"
#include "launcher/platform/log.h"
#include "launcher/transfer/checksum.h"
#include "launcher/transfer/download.h"

namespace quillhaven {

namespace {

// Removes the downloaded archive on every way out, or sooner.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
        if (!path.empty()) (void)removeFile(path);
    }
};

}  // namespace

Result<BuildIndex> unpackArchive(System& sys, const DataFolder& folder, const Build& build, const std::string& dest,
                                 Progress& progress) {
    TRY(makeDirs(folder.versions()));
    Sha256 digest = TRY(Sha256::start(build.url));
    RemoveOnExit archive;
    // Kept under its build's hash between starts, so that a download stopped
    // half-way continues where it was; another build's is garbage.
    const std::optional<std::string> partial = folder.partialDownload(build.sha256);
    removePartialDownloads(folder, partial ? baseName(*partial) : "");
    if (partial) {
        TRY(resumeDownload(sys.http(), build.url, *partial, progress, &digest));
        archive.path = *partial;
    } else {
        archive.path = TRY(download(sys.http(), build.url, folder.versions(), progress, &digest));
    }

    progress.status("Checking the download...");
    // Hashed while it was written, which spares reading the whole file back.
    // A damaged download goes with the rest: continuing it would never mend it.
    TRY(checkDigest(TRY(digest.hex()), build.sha256));

    progress.status("Unpacking...");
    (void)sys.removeAll(dest);
    ArchiveRecorder recorder(dest);
    auto unpacked = unpack(archive.path, build.url, dest, Afterwards::removed, recorder.watcher());
    auto record = unpacked ? recorder.finish(build.sha256) : Result<BuildIndex>(fail(std::move(unpacked).error()));
    if (!record) {
        (void)sys.removeAll(dest);
        return record;
    }
    for (const SkippedLink& link : *unpacked) logLine("skipped " + describe(link));
    return record;
}

}  // namespace quillhaven
