#include "launcher/install/assemble.h"

#include <algorithm>
#include <tuple>

#include "launcher/archive/extract.h"
#include "launcher/archive/links.h"
#include "launcher/base/settings.h"
#include "launcher/chunks/chunk_fetch.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/log.h"

namespace quillhaven {

namespace {

// One place in the tree a chunk fills.
struct Spot {
    const ChunkRef* chunk;
    uint32_t file;
    int64_t offset;
};

// The places still to fill, grouped by chunk so that each is fetched once
// however often the build holds it, and the groups in the build's order, so
// that the files are written front to back.
class Wanted {
public:
    void add(Spot spot) { spots_.push_back(spot); }

    void group() {
        const auto key = [](const Spot& s) { return std::tie(s.chunk->sha256, s.file, s.offset); };
        std::sort(spots_.begin(), spots_.end(), [&](const Spot& a, const Spot& b) { return key(a) < key(b); });
        firsts_.clear();
        for (uint32_t i = 0; i < spots_.size(); ++i)
            if (i == 0 || !(spots_[i].chunk->sha256 == spots_[i - 1].chunk->sha256)) firsts_.push_back(i);
        std::sort(firsts_.begin(), firsts_.end(), [&](uint32_t a, uint32_t b) {
            return std::tie(spots_[a].file, spots_[a].offset) < std::tie(spots_[b].file, spots_[b].offset);
        });
    }

    size_t chunks() const { return firsts_.size(); }
    const ChunkRef& chunk(size_t i) const { return *spots_[firsts_[i]].chunk; }
    int64_t storedBytes() const {
        int64_t total = 0;
        for (size_t i = 0; i < chunks(); ++i) total += int64_t(chunk(i).stored);
        return total;
    }
    // The places of the i-th chunk.
    template <class F>
    Result<> eachSpot(size_t i, F&& f) const {
        for (size_t k = firsts_[i]; k < spots_.size() && spots_[k].chunk->sha256 == chunk(i).sha256; ++k)
            TRY(f(spots_[k]));
        return {};
    }

private:
    std::vector<Spot> spots_;
    // A build's chunks number far below 2^32: half the memory of size_t.
    std::vector<uint32_t> firsts_;
};

Permissions modeOf(const IndexFile& f) { return Permissions(f.mode | 0644) & Permissions::all; }

// Whether the file is runnable exactly when the index says so; the other
// bits are the player's umask's (and Windows has none to compare).
bool rightlyRunnable(const FileInfo& info, const IndexFile& f) {
    return kTargetOs == "windows" || info.executable == ((f.mode & 0100) != 0);
}

// The target's paths below a root, for telling its entries from the rest.
class Names {
public:
    Result<> add(const std::string& root, const std::string& path, bool file) {
        const std::string full = TRY(inside(root, path));
        std::string rel = full.substr(cleanPath(root).size() + 1);
        if (file) files_.push_back(rel);
        for (size_t slash = rel.rfind('/'); slash != std::string::npos; slash = rel.rfind('/', slash - 1)) {
            folders_.push_back(rel.substr(0, slash));
            if (slash == 0) break;
        }
        return {};
    }
    void sort() {
        for (auto* v : {&files_, &folders_}) {
            std::sort(v->begin(), v->end());
            v->erase(std::unique(v->begin(), v->end()), v->end());
        }
    }
    bool file(const std::string& rel) const { return std::binary_search(files_.begin(), files_.end(), rel); }
    bool folder(const std::string& rel) const { return std::binary_search(folders_.begin(), folders_.end(), rel); }

private:
    std::vector<std::string> files_, folders_;
};

Result<Names> namesOf(const std::string& root, const BuildIndex& index) {
    Names names;
    for (const IndexFile& f : index.files) TRY(names.add(root, f.path, true));
    for (const IndexLink& l : index.links) TRY(names.add(root, l.path, false));
    names.sort();
    return names;
}

// Clears a staging folder of everything that isn't a plain file of the
// target's with one name, a folder on the way to one: nothing is then
// written through a link, into a file shared with another path, or left
// over from another build.
Result<> clearStaging(const std::string& root, const BuildIndex& target) {
    auto info = fileInfo(root, Links::keep);
    if (!info) return {};
    // The staging folder itself may be a link a player made: it goes, as a link.
    if (info->kind != FileKind::folder) return removeFile(root);
    const Names names = TRY(namesOf(root, target));
    std::vector<std::string> folders{""};
    while (!folders.empty()) {
        const std::string below = std::move(folders.back());
        folders.pop_back();
        for (const FolderEntry& e : TRY(listFolder(below.empty() ? root : joinPath(root, below)))) {
            const std::string rel = below.empty() ? e.name : below + "/" + e.name;
            const std::string path = joinPath(root, rel);
            auto entry = fileInfo(path, Links::keep);
            if (entry && entry->kind == FileKind::folder && names.folder(rel)) folders.push_back(rel);
            else if (!entry || entry->kind != FileKind::file || entry->names != 1 || !names.file(rel))
                TRY(removeAll(path));
        }
    }
    return {};
}

// One file of the target as it is being made.
struct Making {
    const IndexFile* file;
    std::string path;      // where its bytes go
    std::string finalPath;  // where it ends, when written elsewhere first
    bool changed = false;
};

class Assembly {
public:
    Assembly(System& sys, const BuildIndex& target, const std::string& root, Into into, const std::string& staging,
             const ChunkSources& seeds, Progress& progress)
        : sys_(sys), target_(target), root_(root), into_(into), staging_(staging), seeds_(seeds),
          progress_(progress) {}

    Result<std::vector<std::string>> run(const ChunkStore* store) {
        if (into_ == Into::staging) TRY(clearStaging(root_, target_));
        TRY(makeDirs(root_));
        {
            // Into a staging folder mostly writing, into a version mostly checking.
            Tally checked(progress_, into_ == Into::staging ? Work::write : Work::check);
            for (const IndexFile& f : target_.files) checked.expect(f.size);
            for (const IndexFile& f : target_.files) TRY(plan(f, checked));
        }
        wanted_.group();
        FetchCount count{0, wanted_.storedBytes()};
        if (wanted_.chunks() > 0) {
            if (!store) return fail("the chunks of " + making_[firstWanted()].file->path + " can't be had");
            logLine(store->doing + ": fetching " + std::to_string(wanted_.chunks()) + " chunks, " +
                    std::to_string(count.total) + " bytes");
            if (!store->status.empty()) progress_.status(store->status);
            TRY(fetchEach(
                store->client, store->url, wanted_.chunks(), [&](size_t i) -> const ChunkRef& { return wanted_.chunk(i); },
                [&](size_t i, std::string_view bytes) { return deliver(i, bytes); }, progress_, count));
        }
        TRY(checkStop());
        TRY(moveWholeFilesIn());
        TRY(into_ == Into::staging ? makeLinks() : repairLinks());
        std::vector<std::string> written;
        for (const Making& m : making_)
            if (m.changed) written.push_back(m.file->path);
        for (std::string& l : linksWritten_) written.push_back(std::move(l));
        return written;
    }

private:
    // Keeps what the file holds where it is right, writes what a seed holds
    // and adds the rest to the chunks to fetch.
    Result<> plan(const IndexFile& f, Tally& checked) {
        const auto index = uint32_t(making_.size());
        Making& m = making_.emplace_back(Making{.file = &f, .path = TRY(inside(root_, f.path))});
        std::optional<FileInfo> info;
        if (into_ == Into::version) {
            TRY(refuseLinkedFolder(root_, m.path));
            if (auto found = fileInfo(m.path, Links::keep); found) info = *found;
            // Anything but a plain file of its own is written beside and
            // renamed over it; so is one of another size, whose chunks would
            // move within it, each written over the next one's old place.
            if (!info || info->kind != FileKind::file || info->names != 1 || info->size != f.size) {
                m.finalPath = m.path;
                m.path = joinPath(staging_, std::to_string(index));
                TRY(makeDirs(staging_));
                (void)removeAll(m.path);
                info.reset();
                m.changed = true;
            }
        }
        TRY(makeDirs(dirName(m.path)));
        Fd fd = TRY(openToContinue(m.path, modeOf(f)));
        const FileInfo now = TRY(fileInfo(fd, m.path));
        int64_t had = now.size;
        if (now.names != 1) {
            // Written into, it would change the other names' file too.
            fd.reset();
            TRY(removeFile(m.path));
            fd = TRY(openToContinue(m.path, modeOf(f)));
            had = 0;
        }
        if (had > f.size) {
            TRY(truncateAt(fd, f.size, m.path));
            had = f.size;
            m.changed = true;
        }
        std::string bytes;
        int64_t offset = 0;
        for (const ChunkRef& c : f.chunks) {
            // A large file takes long to check: a stop is seen within one chunk.
            TRY(checkStop());
            const int64_t size = int64_t(c.size);
            const bool held = offset + size <= had && ChunkSources::readAt(m.path, offset, c, bytes);
            if (!held) {
                m.changed = true;
                if (TRY(seeds_.read(c, bytes))) TRY(writeAllAt(fd.get(), bytes, offset, m.path));
                else wanted_.add({&c, index, offset});
            }
            checked.add(size);
            offset += size;
        }
        if (!rightlyRunnable(now, f) || into_ == Into::staging) {
            // A resumed file keeps the mode its first writer gave it otherwise.
            if (!rightlyRunnable(now, f)) m.changed = true;
            TRY(changeMode(m.path, modeOf(f)));
        }
        if (m.changed) startWriteBack(fd);
        return fd.close(m.path);
    }

    uint32_t firstWanted() const {
        uint32_t first = uint32_t(making_.size());
        for (size_t i = 0; i < wanted_.chunks(); ++i)
            (void)wanted_.eachSpot(i, [&](const Spot& s) -> Result<> {
                first = std::min(first, s.file);
                return {};
            });
        return first;
    }

    Result<> deliver(size_t i, std::string_view bytes) {
        return wanted_.eachSpot(i, [&](const Spot& s) -> Result<> {
            const Making& m = making_[s.file];
            Fd fd = TRY(openToContinue(m.path, modeOf(*m.file)));
            return writeAllAt(fd.get(), bytes, s.offset, m.path);
        });
    }

    // Files written whole beside an installed version replace their places
    // there once all of them are on disk: a power cut may keep a rename and
    // lose the bytes renamed.
    Result<> moveWholeFilesIn() {
        bool any = false;
        for (const Making& m : making_) any = any || !m.finalPath.empty();
        if (!any) return {};
        TRY(sys_.syncFileSystem(staging_));
        for (const Making& m : making_) {
            if (m.finalPath.empty()) continue;
            TRY(refuseLinkedFolder(root_, m.finalPath));
            if (auto info = fileInfo(m.finalPath, Links::keep); info && info->kind == FileKind::folder)
                (void)removeAll(m.finalPath);
            TRY(makeDirs(dirName(m.finalPath)));
            TRY(sys_.rename(m.path, m.finalPath));
        }
        return {};
    }

    Result<> makeLinks() {
        ArchiveLinks links(root_);
        for (const IndexLink& l : target_.links) {
            const std::string path = TRY(inside(root_, l.path));
            TRY(removeAll(path));
            TRY(links.add(LinkKind::symbolic, path, l.path, l.target));
        }
        for (const SkippedLink& link : TRY(links.make())) logLine("skipped " + describe(link));
        return {};
    }

    // Puts back the links that are missing or lead elsewhere, made as an
    // install makes them: a copy of what each leads to where the system
    // refuses links. Anything at a link's path that is not a link is such a
    // copy (or the player's), and stays.
    Result<> repairLinks() {
        ArchiveLinks links(root_);
        for (const IndexLink& l : target_.links) {
            const std::string path = TRY(inside(root_, l.path));
            if (!linkLeadsTo(LinkKind::symbolic, l.path, l.target)) continue;
            if (auto info = fileInfo(path, Links::keep); info && info->kind != FileKind::link) continue;
            if (auto target = readLink(path); target && *target == l.target) continue;
            TRY(refuseLinkedFolder(root_, path));
            (void)removeFile(path);
            TRY(links.add(LinkKind::symbolic, path, l.path, l.target));
            linksWritten_.push_back(l.path);
        }
        for (const SkippedLink& link : TRY(links.make())) {
            logLine("skipped " + describe(link));
            std::erase(linksWritten_, link.name);
        }
        return {};
    }

    System& sys_;
    const BuildIndex& target_;
    const std::string& root_;
    const Into into_;
    const std::string& staging_;
    const ChunkSources& seeds_;
    Progress& progress_;
    std::vector<Making> making_;
    Wanted wanted_;
    std::vector<std::string> linksWritten_;
};

}  // namespace

Result<> refuseLinkedFolder(const std::string& root, const std::string& path) {
    std::string folder = cleanPath(root);
    const std::string below = dirName(path).substr(folder.size());
    for (size_t at = 0; at < below.size();) {
        const size_t next = below.find('/', at + 1);
        folder += below.substr(at, next - at);
        at = next == std::string::npos ? below.size() : next;
        auto info = fileInfo(folder, Links::keep);
        if (!info) break;
        if (info->kind == FileKind::link)
            return fail(Error("can't repair " + path + ": its folder is a link",
                              std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    }
    return {};
}

Result<std::vector<std::string>> assemble(System& sys, const BuildIndex& target, const std::string& root, Into into,
                                          const std::string& staging, const ChunkSources& seeds,
                                          const ChunkStore* store, Progress& progress) {
    Assembly assembly(sys, target, root, into, staging, seeds, progress);
    return assembly.run(store);
}

}  // namespace quillhaven
