// The record every version made keeps of what it is: indexes/<version>,
// an index of its files (the publisher's, or one made while its archive was
// unpacked) and the SHA-256 of the index or archive it came from. It tells
// a kept folder that is exactly the build a manifest names from one that
// isn't, and lets a version be checked and repaired without a download.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "launcher/archive/extract.h"
#include "launcher/chunks/build_index.h"
#include "launcher/chunks/chunk_sources.h"
#include "launcher/install/data_folder.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/system.h"

namespace quillhaven {

using SharedIndex = std::shared_ptr<const BuildIndex>;

// The record of v, when versions/<v> is there and its record reads; none
// otherwise (an unreadable one is logged).
std::optional<SharedIndex> readRecord(const DataFolder& folder, const VersionName& v);

// Keeps index as the record of v, written atomically; a failure is only
// logged, as the version is in place.
void keepRecord(System& sys, const DataFolder& folder, const VersionName& v, const BuildIndex& index);

// Whether a record came from exactly this build: its index, or its archive.
bool cameFrom(const BuildIndex& record, const Build& build);

// Whether an installed version but skip has a record: an update from it
// is a patch.
bool recordedVersionFound(const DataFolder& folder, const VersionName& skip);
// Adds the installed versions with a record, but skip, to seeds; how many.
size_t addRecordedVersions(ChunkSources& seeds, const DataFolder& folder, const std::optional<VersionName>& skip);

// Records the files an archive's unpacking writes below root, each cut into
// pieces of kLargestChunk and hashed as it is written.
class ArchiveRecorder {
public:
    explicit ArchiveRecorder(std::string root);
    ~ArchiveRecorder();
    const WriteWatcher& watcher() const { return watch_; }
    // The record of the tree below root as it is now, from archive, whose
    // SHA-256 it carries: the files watched as written, the others (hard
    // links, copies of links) read again, and the symbolic links.
    Result<BuildIndex> finish(std::string_view archiveSha256);

private:
    struct Files;
    std::string root_;
    std::unique_ptr<Files> files_;
    WriteWatcher watch_;
};

}  // namespace quillhaven
