// Zip archives, read with minizip through our own close-on-exec descriptor.
#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "launcher/files.h"
#include "launcher/unpack.h"

namespace {

// The open archive file as minizip's I/O callbacks see it.
struct ZipFile {
    int fd = -1;
    int err = 0;
};

voidpf zipOpen(voidpf opaque, const void*, int) { return opaque; }

uLong zipRead(voidpf, voidpf stream, void* buf, uLong size) {
    auto* f = static_cast<ZipFile*>(stream);
    uLong done = 0;
    while (done < size) {
        ssize_t n = ::read(f->fd, static_cast<char*>(buf) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) f->err = errno;
        if (n <= 0) break;
        done += static_cast<uLong>(n);
    }
    return done;
}

uLong zipWrite(voidpf, voidpf stream, const void*, uLong) {
    static_cast<ZipFile*>(stream)->err = EBADF;
    return 0;
}

ZPOS64_T zipTell(voidpf, voidpf stream) {
    off_t pos = ::lseek(static_cast<ZipFile*>(stream)->fd, 0, SEEK_CUR);
    return pos < 0 ? ZPOS64_T(-1) : ZPOS64_T(pos);
}

long zipSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    int whence = origin == ZLIB_FILEFUNC_SEEK_SET ? SEEK_SET : origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : SEEK_END;
    auto* f = static_cast<ZipFile*>(stream);
    if (::lseek(f->fd, static_cast<off_t>(offset), whence) < 0) {
        f->err = errno;
        return -1;
    }
    return 0;
}

// The descriptor is owned by an Fd outside minizip.
int zipClose(voidpf, voidpf) { return 0; }

int zipError(voidpf, voidpf stream) { return static_cast<ZipFile*>(stream)->err; }

Error zipFailure(int code, const ZipFile& file, const std::string& archive) {
    if (code == UNZ_ERRNO && file.err) return Error::sys("read", archive, file.err);
    switch (code) {
    case UNZ_CRCERROR: return Error("zip: checksum error");
    case Z_DATA_ERROR: return Error("zip: corrupt compressed data");
    case Z_MEM_ERROR: return Error::sys("zip", archive, ENOMEM);
    default: return Error("zip: not a valid zip file");
    }
}

// minizip never looks for the end record at the very start of the file, which
// is where an archive without entries has it: 22 bytes, all counts and offsets
// zero, then the comment.
bool emptyZip(int fd) {
    unsigned char end[22];
    struct stat st;
    if (::pread(fd, end, sizeof end, 0) != ssize_t(sizeof end) || ::fstat(fd, &st) != 0) return false;
    if (std::memcmp(end, "PK\x05\x06", 4) != 0) return false;
    if (std::any_of(end + 4, end + 20, [](unsigned char c) { return c != 0; })) return false;
    return st.st_size == off_t(sizeof end + (end[20] | end[21] << 8));
}

struct ZipClose {
    void operator()(unzFile z) const { unzClose(z); }
};

struct Entry {
    std::string name;
    unz_file_info64 info;
};

Result<Entry> currentEntry(unzFile zip, const ZipFile& file, const std::string& archive) {
    Entry e;
    if (int r = unzGetCurrentFileInfo64(zip, &e.info, nullptr, 0, nullptr, 0, nullptr, 0); r != UNZ_OK)
        return fail(zipFailure(r, file, archive));
    // The stored name is counted, so it is read whole, without relying on a terminator.
    e.name.resize(e.info.size_filename + 1);
    if (int r = unzGetCurrentFileInfo64(zip, nullptr, e.name.data(), e.name.size(), nullptr, 0, nullptr, 0);
        r != UNZ_OK)
        return fail(zipFailure(r, file, archive));
    e.name.resize(e.info.size_filename);
    return e;
}

// The permission bits the entry carries and whether it is a folder, by the
// system that recorded it.
struct EntryMode {
    mode_t mode = 0;
    bool folder = false;
};

EntryMode entryMode(const Entry& e) {
    EntryMode m;
    const uLong attrs = e.info.external_fa;
    switch (e.info.version >> 8) {
    case 3:   // Unix
    case 19:  // macOS
        m.mode = static_cast<mode_t>(attrs >> 16);
        m.folder = S_ISDIR(m.mode);
        break;
    case 0:   // MS-DOS
    case 11:  // NTFS
    case 14:  // VFAT
        m.mode = (attrs & 0x01) ? 0444 : 0666;
        m.folder = (attrs & 0x10) != 0;
        break;
    default:
        break;
    }
    if (e.name.ends_with('/')) m.folder = true;
    return m;
}

Result<> extractFile(unzFile zip, const ZipFile& file, const std::string& archive, const Entry& e,
                     const std::string& target, mode_t mode) {
    TRY(makeDirs(dirName(target)));
    if (e.info.compression_method != 0 && e.info.compression_method != Z_DEFLATED)
        return fail("zip: unsupported compression method " + std::to_string(e.info.compression_method));
    if (int r = unzOpenCurrentFile(zip); r != UNZ_OK) return fail(zipFailure(r, file, archive));
    ZPOS64_T got = 0;
    const ByteSource content = [&](char* buf, size_t size) -> Result<size_t> {
        int n = unzReadCurrentFile(zip, buf, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
        if (n < 0) return fail(zipFailure(n, file, archive));
        got += static_cast<ZPOS64_T>(n);
        return static_cast<size_t>(n);
    };
    Result<> written = writeFile(target, content, mode);
    // minizip checks the CRC only on close, and only once the declared size has
    // been read, so data that ends short must be caught here.
    const int closed = unzCloseCurrentFile(zip);
    TRY(std::move(written));
    if (got != e.info.uncompressed_size) return fail("zip: entry " + e.name + " is shorter than recorded");
    if (closed == UNZ_CRCERROR) return fail(zipFailure(closed, file, archive));
    return {};
}

}  // namespace

Result<> unzip(const std::string& archive, const std::string& dest) {
    Fd fd = TRY(openFile(archive, O_RDONLY));
    ZipFile file{fd.get(), 0};
    zlib_filefunc64_def io{zipOpen, zipRead, zipWrite, zipTell, zipSeek, zipClose, zipError, &file};
    std::unique_ptr<void, ZipClose> zip(unzOpen2_64(archive.c_str(), &io));
    if (!zip) {
        if (emptyZip(fd.get())) return {};
        return fail(zipFailure(UNZ_BADZIPFILE, file, archive));
    }
    unz_global_info64 global;
    if (int r = unzGetGlobalInfo64(zip.get(), &global); r != UNZ_OK) return fail(zipFailure(r, file, archive));
    for (ZPOS64_T i = 0; i < global.number_entry; ++i) {
        int r = i == 0 ? unzGoToFirstFile(zip.get()) : unzGoToNextFile(zip.get());
        if (r != UNZ_OK) return fail(zipFailure(r, file, archive));
        const Entry e = TRY(currentEntry(zip.get(), file, archive));
        const std::string target = TRY(inside(dest, e.name));
        // A NUL would cut the path short at the system call.
        if (e.name.find('\0') != std::string::npos) return fail(Error::sys("open", target, EINVAL));
        const EntryMode m = entryMode(e);
        if (m.folder) {
            (void)makeDirs(target);
            continue;
        }
        TRY(extractFile(zip.get(), file, archive, e, target, (m.mode | 0644) & 0777));
    }
    return {};
}
