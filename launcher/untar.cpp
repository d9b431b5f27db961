// Gzip-compressed tar archives, read with libarchive (ustar, PAX and GNU).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <memory>

#include "launcher/files.h"
#include "launcher/unpack.h"

namespace {

constexpr size_t kReadBlock = size_t(1) << 20;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

Error archiveError(archive* a) {
    const char* text = archive_error_string(a);
    int err = archive_errno(a);
    if (text) return Error(text);
    if (err > 0) return Error::sys("read", "archive", err);
    return Error("tar: unreadable archive");
}

Result<> extractEntry(archive* a, archive_entry* entry, const std::string& dest) {
    const char* stored = archive_entry_pathname(entry);
    const std::string name = stored ? stored : "";
    // The path check comes first: it holds for links and devices as well.
    const std::string target = TRY(inside(dest, name));
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) return {};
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
        return writeFile(target, content, (archive_entry_mode(entry) | 0644) & 0777);
    }
    default:
        return {};
    }
}

}  // namespace

Result<> untar(const std::string& archivePath, const std::string& dest) {
    Fd file = TRY(openFile(archivePath, O_RDONLY));
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a) return fail(Error::sys("untar", archivePath, ENOMEM));
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    // A tar stream of no bytes at all holds no entries, like one of just the end blocks.
    archive_read_support_format_empty(a.get());
    if (archive_read_open_fd(a.get(), file.get(), kReadBlock) != ARCHIVE_OK) return fail(archiveError(a.get()));
    // libarchive reads an uncompressed stream too; only gzip is accepted here.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return fail("gzip: invalid header");
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(a.get()));
        TRY(extractEntry(a.get(), entry, dest));
    }
}
