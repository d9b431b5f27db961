// Gzip-compressed tar archives: decompressed with ISA-L, the tar stream read
// with libarchive (ustar, PAX and GNU).
#include "launcher/archive/untar.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "launcher/archive/extract.h"
#include "launcher/archive/gunzip.h"
#include "launcher/archive/links.h"
#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

// Each piece of the tar stream handed to libarchive.
constexpr size_t kTarBlock = size_t(1) << 20;

struct TarSource {
    GzipReader gzip;
    std::unique_ptr<char[]> block{new char[kTarBlock]};
    // The reader's own error, kept whole: libarchive passes on only its text.
    std::optional<Error> failure;
};

la_ssize_t readTar(archive* a, void* client, const void** out) {
    auto* source = static_cast<TarSource*>(client);
    Result<size_t> n = source->gzip.read(source->block.get(), kTarBlock);
    if (!n) {
        source->failure = std::move(n).error();
        archive_set_error(a, EIO, "%s", source->failure->text().c_str());
        return ARCHIVE_FATAL;
    }
    *out = source->block.get();
    return static_cast<la_ssize_t>(*n);
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The tar stream's end blocks usually come a little before the gzip
// stream's end. Up to one more block is read, so that a member cut short or
// damaged there still fails the unpacking, while data far beyond the tar's
// end costs no time.
Result<> readTail(TarSource& source) {
    for (size_t seen = 0; seen < kTarBlock;) {
        const size_t n = TRY(source.gzip.read(source.block.get(), kTarBlock - seen));
        if (n == 0) break;
        seen += n;
    }
    return {};
}

Error archiveError(archive* a) {
    const char* text = archive_error_string(a);
    int err = archive_errno(a);
    if (text) return Error(text);
    if (err > 0) return Error::sys("read", "archive", err);
    return Error("tar: unreadable archive");
}

Result<> extractEntry(archive* a, archive_entry* entry, const std::string& dest, ArchiveLinks& links,
                     const WriteWatcher& watch) {
    const char* stored = archive_entry_pathname(entry);
    std::string name = stored ? stored : "";
    // The path check comes first: it holds for links and devices as well.
    const std::string target = TRY(inside(dest, name));
    if (const char* to = archive_entry_hardlink(entry)) return links.add(LinkKind::hard, target, std::move(name), to);
    if (const char* to = archive_entry_symlink(entry)) return links.add(LinkKind::symbolic, target, std::move(name), to);
    switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
        (void)makeDirs(target);
        return {};
    case AE_IFREG: {
        TRY(makeDirs(dirName(target)));
        const ByteSource content = [a](char* buf, size_t size) -> Result<size_t> {
            la_ssize_t n = archive_read_data(a, buf, size);
            if (n < 0) return fail(archiveError(a));
            return static_cast<size_t>(n);
        };
        TRY(writeFile(target, content, Permissions(archive_entry_mode(entry)) | kFilePermissions, watch));
        links.wroteFile(target);
        return {};
    }
    default:
        return {};
    }
}

}  // namespace

Result<SkippedLinks> untar(const std::string& archivePath, const std::string& dest, Afterwards afterwards,
                           const WriteWatcher& watch) {
    Fd file = TRY(openForReading(archivePath, afterwards));
    adviseSequential(file);
    TarSource source{GzipReader(file.get(), archivePath, DropBehind(file.get(), afterwards))};
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a) return fail(Error::sys("untar", archivePath, ENOMEM));
    archive_read_support_format_tar(a.get());
    // A tar stream of no bytes at all holds no entries, like one of just the end blocks.
    archive_read_support_format_empty(a.get());
    const auto failure = [&] { return fail(source.failure ? *source.failure : archiveError(a.get())); };
    if (archive_read_open(a.get(), &source, nullptr, readTar, nullptr) != ARCHIVE_OK) return failure();
    ArchiveLinks links(dest);
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return failure();
        TRY(extractEntry(a.get(), entry, dest, links, watch));
    }
    TRY(readTail(source));
    return links.make();
}

}  // namespace quillhaven
