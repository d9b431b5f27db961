/*
 * Makes, keeps and reads the index that describes an installed version, and finds versions whose
 * record can serve an update. While an archive is unpacked, ArchiveRecorder's watcher passes each
 * file's bytes to a Pieces, which hashes them chunk by chunk; finish then walks the tree and joins
 * those hashes with what is on disk. keepRecord writes such an index, and readRecord gives it back
 * with the hash of its origin, which cameFrom compares with a build. Unpacking must be over before
 * finish is called, as it reads the shared map without the lock.
 */
#include "launcher/install/version_record.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "launcher/base/text.h"
#include "launcher/platform/files.h"
#include "launcher/platform/log.h"
#include "launcher/transfer/checksum.h"

namespace quillhaven {

namespace {

// A file's bytes cut into pieces of kLargestChunk, each hashed as it passes.
class Pieces {
public:
    // Pieces don't depend on how the bytes arrive. If kLargestChunk were 100, adding 70 and then
    // 60 bytes would end one piece of 100 and leave 30 in the next. After a hashing failure
    // further bytes are ignored.
    void add(std::string_view bytes) {
        while (!bytes.empty() && !failed_) {
            if (!hash_) start();
            if (failed_) return;
            const size_t room = size_t(kLargestChunk) - filled_;
            const std::string_view part = bytes.substr(0, room);
            hash_->add(part);
            filled_ += part.size();
            bytes.remove_prefix(part.size());
            if (filled_ == size_t(kLargestChunk)) end();
        }
    }
    // The chunks, once every byte has been added; none when hashing failed.
    std::optional<std::vector<ChunkRef>> finish() {
        // The last piece may be short. An empty file never starts a hash and so yields an empty
        // list, which is not a failure. The list is moved out, so this can be called only once.
        if (hash_ && filled_ > 0) end();
        if (failed_) return std::nullopt;
        return std::move(chunks_);
    }
    // Counts the unfinished piece too, so it can be compared with the size on disk before finish
    // is called.
    int64_t size() const { return size_ + int64_t(filled_); }

private:
    void start() {
        auto started = Sha256::start("record");
        if (!started) failed_ = true;
        else hash_.emplace(std::move(*started));
        filled_ = 0;
    }
    void end() {
        auto hex = hash_->hex();
        // Dropping the hash makes the next byte start a new one, so each piece is hashed on its
        // own.
        hash_.reset();
        if (!hex) {
            failed_ = true;
            return;
        }
        const auto size = uint32_t(filled_);
        chunks_.push_back({ChunkHash(*hex), size, size});
        size_ += filled_;
        filled_ = 0;
    }

    std::optional<Sha256> hash_;
    size_t filled_ = 0;
    int64_t size_ = 0;
    std::vector<ChunkRef> chunks_;
    bool failed_ = false;
};

Result<std::vector<ChunkRef>> piecesOfFile(const std::string& path) {
    Pieces pieces;
    // The callback never fails; a hashing error shows only when finish returns nothing.
    TRY(readRegularFile(path, [&](std::string_view bytes) -> Result<> {
        pieces.add(bytes);
        return {};
    }));
    auto chunks = pieces.finish();
    if (!chunks) return fail("couldn't hash " + path);
    return std::move(*chunks);
}

}  // namespace

std::optional<SharedIndex> readRecord(const DataFolder& folder, const VersionName& v) {
    if (!isDir(folder.version(v))) return std::nullopt;
    const std::string path = folder.record(v);
    auto record = readIndexFile(path);
    // A version without a record is ordinary and passes silently; other failures are logged, and
    // both give none.
    if (!record) {
        if (!record.error().is(std::errc::no_such_file_or_directory))
            logLine("ignoring the record of " + v.text() + " (" + record.error().text() + ")");
        return std::nullopt;
    }
    // Earlier launchers kept the publisher's index as it came, which its
    // own hash names.
    if (record->from.empty())
        if (auto hash = sha256File(path)) record->from = std::move(*hash);
    return std::make_shared<const BuildIndex>(std::move(*record));
}

void keepRecord(System& sys, const DataFolder& folder, const VersionName& v, const BuildIndex& index) {
    auto kept = [&]() -> Result<> {
        // A link or a file a player put there is left alone.
        if (auto info = fileInfo(folder.records(), Links::keep); info && info->kind != FileKind::folder)
            return fail(folder.records() + " is not a folder of the launcher's: left alone");
        // A folder that isn't there yet passes the check above and is made here.
        TRY(makeDirs(folder.records()));
        return sys.writeFileAtomic(folder.record(v), [&](const ByteSink& put) { return writeIndex(index, put); });
    }();
    if (!kept) logLine("couldn't keep the record of " + v.text() + " (" + kept.error().text() + ")");
}

bool cameFrom(const BuildIndex& record, const Build& build) {
    // A record of unknown origin matches no build.
    if (record.from.empty()) return false;
    // Hex digits may come in either case, so both sides are lowered: AB12 equals ab12.
    const std::string from = lowerAscii(record.from);
    return from == lowerAscii(build.sha256) || (build.index && from == lowerAscii(build.index->sha256));
}

// Doesn't open the records, so after a yes addRecordedVersions may still add none, if none of them
// can be read.
bool recordedVersionFound(const DataFolder& folder, const VersionName& skip) {
    if (auto info = fileInfo(folder.records(), Links::keep); !info || info->kind != FileKind::folder) return false;
    auto entries = listFolder(folder.records());
    if (!entries) return false;
    for (const FolderEntry& e : *entries) {
        auto v = VersionName::of(e.name);
        if (!e.folder && v && !(*v == skip) && isDir(folder.version(*v))) return true;
    }
    return false;
}

// The count covers only versions whose record could be read. Without a skip no version is left
// out.
size_t addRecordedVersions(ChunkSources& seeds, const DataFolder& folder, const std::optional<VersionName>& skip) {
    if (auto info = fileInfo(folder.records(), Links::keep); !info || info->kind != FileKind::folder) return 0;
    auto entries = listFolder(folder.records());
    if (!entries) return 0;
    size_t added = 0;
    for (const FolderEntry& e : *entries) {
        auto v = VersionName::of(e.name);
        if (e.folder || !v || (skip && *v == *skip)) continue;
        // Anyone may have changed the files; what they hold is checked as read.
        if (auto record = readRecord(folder, *v)) {
            seeds.addVersion(folder.version(*v), std::move(*record));
            ++added;
        }
    }
    return added;
}

// The mutex guards the map, not the Pieces in it. A std::map keeps its elements in place as others
// are added, so the pointers held by watchers stay valid.
struct ArchiveRecorder::Files {
    std::mutex mutex;
    std::map<std::string, Pieces> written;
};

ArchiveRecorder::ArchiveRecorder(std::string root) : root_(std::move(root)), files_(std::make_unique<Files>()) {
    // The lambda holds a pointer to what files_ owns, so neither the watcher nor the ones it
    // returns may be used after the recorder is gone.
    watch_ = [files = files_.get()](const std::string& path) -> ByteWatcher {
        std::lock_guard lock(files->mutex);
        // A path opened again starts with fresh Pieces, so the hashes describe its last writing.
        Pieces* pieces = &(files->written[path] = Pieces{});
        // One unpacking thread feeds a file, in order.
        return [pieces](std::string_view bytes) { pieces->add(bytes); };
    };
}

// Defined here because unique_ptr needs the full Files type to delete it.
ArchiveRecorder::~ArchiveRecorder() = default;

Result<BuildIndex> ArchiveRecorder::finish(std::string_view archiveSha256) {
    BuildIndex record;
    record.from = lowerAscii(archiveSha256);
    // Folders still to visit, relative to root_; the empty name is root_ itself.
    std::vector<std::string> folders{""};
    while (!folders.empty()) {
        const std::string below = std::move(folders.back());
        folders.pop_back();
        const std::string dir = below.empty() ? root_ : joinPath(root_, below);
        std::vector<FolderEntry> entries = TRY(listFolder(dir));
        for (auto e = entries.begin(); e != entries.end(); ++e) {
            const std::string name = below.empty() ? e->name : below + "/" + e->name;
            const std::string path = joinPath(root_, name);
            // Links are not followed, so the walk stays inside the tree and a link to a folder is
            // recorded as a link.
            const FileInfo info = TRY(fileInfo(path, Links::keep));
            if (info.kind == FileKind::folder) {
                folders.push_back(name);
            } else if (info.kind == FileKind::link) {
                record.links.push_back({name, TRY(readLink(path))});
            } else if (info.kind == FileKind::file) {
                // The mask keeps only the permission bits: 04755 becomes 0755.
                IndexFile f{.path = name, .mode = uint32_t(info.perms) & 0777, .size = info.size};
                auto seen = files_->written.find(path);
                std::optional<std::vector<ChunkRef>> chunks;
                // The watched hashes count only if as many bytes were seen as the file now holds;
                // otherwise, or if hashing failed, the file is read again.
                if (seen != files_->written.end() && seen->second.size() == info.size) chunks = seen->second.finish();
                f.chunks = chunks ? std::move(*chunks) : TRY(piecesOfFile(path));
                record.files.push_back(std::move(f));
            }
        }
    }
    // Sorting frees the order of the files from that of the folder listings; links stay in the
    // order found.
    std::sort(record.files.begin(), record.files.end(),
              [](const IndexFile& a, const IndexFile& b) { return a.path < b.path; });
    return record;
}

}  // namespace quillhaven
