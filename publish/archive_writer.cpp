/*
 * Turns a sequence of file, bytes and link calls into a .tar.gz or .zip through libarchive. A
 * tar's output comes back through writeGzip into the parallel gzip, while a zip goes straight to
 * the descriptor. A file call declares a size, the bytes calls after it count towards that size,
 * and the next file, link or finish checks the total. An archive is complete only once finish has
 * succeeded.
 */
#include "publish/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <ctime>

#include "launcher/archive/links.h"

namespace quillhaven {

namespace {

struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryFree>;

// Every entry's time: a build copied, checked out or touched again is the
// same build, and a re-release of its version must make the same bytes.
// 2000-01-01, which a zip's DOS time can hold.
constexpr time_t kEntryTime = 946684800;

Entry newEntry(const std::string& name, const FileInfo& info, mode_t type) {
    Entry e(archive_entry_new());
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), static_cast<mode_t>(info.perms & Permissions::all));
    archive_entry_set_mtime(e.get(), kEntryTime, 0);
    return e;
}

}  // namespace

Result<std::unique_ptr<ArchiveWriter>> ArchiveWriter::start(const Fd& fd, ArchiveKind kind, const std::string& path) {
    struct archive* a = archive_write_new();
    if (!a) return fail(path + ": out of memory");
    // From here the writer owns the libarchive handle, so a failed start frees it too.
    std::unique_ptr<ArchiveWriter> writer(new ArchiveWriter(a, path));
    // pax for long names and large files. The tar goes through our own
    // gzip, which uses every core and, like the zip, puts no time in.
    bool opened = false;
    if (kind == ArchiveKind::tarGz) {
        // Set before the archive is opened, as writeGzip uses it for whatever libarchive hands
        // over.
        writer->gzip_ = std::make_unique<ParallelGzip>(fd.get(), path);
        opened = archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
                 archive_write_open(a, writer.get(), nullptr, &ArchiveWriter::writeGzip, nullptr) == ARCHIVE_OK;
    } else {
        opened = archive_write_set_format_zip(a) == ARCHIVE_OK &&
                 archive_write_set_options(a, "zip:compression=deflate") == ARCHIVE_OK &&
                 archive_write_open_fd(a, fd.get()) == ARCHIVE_OK;
    }
    if (!opened) return fail(writer->archiveError("can't start"));
    return writer;
}

long ArchiveWriter::writeGzip(struct archive* a, void* writer, const void* data, size_t size) {
    auto* w = static_cast<ArchiveWriter*>(writer);
    if (auto ok = w->gzip_->write(std::string_view(static_cast<const char*>(data), size)); !ok) {
        // Stored on the archive so that archiveError can later report the gzip's own reason; the
        // -1 only tells libarchive that the write failed.
        archive_set_error(a, EIO, "%s", ok.error().text().c_str());
        return -1;
    }
    return static_cast<long>(size);
}

// Freeing an archive that wasn't closed closes it first, which may still call writeGzip; gzip_ is
// alive then, as members are destroyed after this body.
ArchiveWriter::~ArchiveWriter() { archive_write_free(archive_); }

Error ArchiveWriter::archiveError(const std::string& what) const {
    const char* why = archive_error_string(archive_);
    return Error(path_ + ": " + what + (why ? std::string(": ") + why : ""));
}

Result<> ArchiveWriter::endFile() {
    // An empty fileName_ means no file is open. With 10 bytes declared and 8 written this fails,
    // and the name stays set.
    if (!fileName_.empty() && written_ != declared_) return fail(fileName_ + " changed while it was read");
    fileName_.clear();
    return {};
}

Result<> ArchiveWriter::file(const std::string& name, const FileInfo& info) {
    TRY(endFile());
    Entry e = newEntry(name, info, AE_IFREG);
    archive_entry_set_size(e.get(), info.size);
    if (archive_write_header(archive_, e.get()) != ARCHIVE_OK) return fail(archiveError("can't add " + quote(name)));
    // Recorded only once the header is accepted, so a refused entry is not taken for an open file.
    fileName_ = name;
    declared_ = info.size;
    written_ = 0;
    return {};
}

Result<> ArchiveWriter::bytes(std::string_view data) {
    written_ += static_cast<int64_t>(data.size());
    // Checked before anything is written: with 10 declared and 8 written, a chunk of 3 makes 11
    // and is refused whole.
    if (written_ > declared_) return fail(fileName_ + " changed while it was read");
    while (!data.empty()) {
        const la_ssize_t n = archive_write_data(archive_, data.data(), data.size());
        // Zero counts as failure too, or the loop would never end; a short write just goes round
        // again.
        if (n <= 0) return fail(archiveError("can't write " + quote(fileName_)));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<> ArchiveWriter::link(const std::string& name, const std::string& target) {
    TRY(endFile());
    if (!linkLeadsTo(LinkKind::symbolic, cleanPath(name), target))
        return fail("the link " + quote(name) + " -> " + quote(target) + " leads outside the build");
    Entry e = newEntry(name, FileInfo{.perms = Permissions::all}, AE_IFLNK);
    archive_entry_set_symlink_utf8(e.get(), target.c_str());
    if (archive_write_header(archive_, e.get()) != ARCHIVE_OK) return fail(archiveError("can't add " + quote(name)));
    return {};
}

Result<> ArchiveWriter::finish() {
    TRY(endFile());
    // Closing sends the tar's last blocks through writeGzip, so the gzip can only be finished
    // after it.
    if (archive_write_close(archive_) != ARCHIVE_OK) return fail(archiveError("can't finish"));
    if (gzip_) TRY(gzip_->finish());
    return {};
}

}  // namespace quillhaven
