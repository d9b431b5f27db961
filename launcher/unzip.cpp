// Zip archives, read with minizip through our own close-on-exec descriptor
// and inflated with ISA-L.
#include "launcher/unzip.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "launcher/files.h"
#include "launcher/inflate.h"
#include "launcher/extract.h"

namespace quillhaven {

namespace {

// Size of each read-ahead window over the archive. minizip reads its
// directory a byte at a time and entry data 16 KiB at a time; serving those
// from memory keeps the system calls to one per window.
constexpr size_t kWindow = size_t(256) << 10;

// The open archive file as minizip's I/O callbacks see it. Two windows, as
// minizip alternates between the central directory at the end of the file
// and the entries' data: one window would reload on every switch.
struct ZipFile {
    struct Window {
        std::unique_ptr<char[]> data{new char[kWindow]};
        off_t start = 0;
        size_t size = 0;
        bool holds(off_t pos) const { return pos >= start && pos < start + static_cast<off_t>(size); }
    };

    explicit ZipFile(int fd) : fd(fd) {}

    // The window holding pos, loaded when neither does; none at the end of
    // the file or on a read error (then kept in err).
    Window* windowAt(off_t pos) {
        for (int i = 0; i < 2; ++i) {
            if (windows[i].holds(pos)) {
                recent = i;
                return &windows[i];
            }
        }
        recent = 1 - recent;
        Window& w = windows[recent];
        w.start = pos;
        w.size = 0;
        Result<size_t> n = readSomeAt(fd, w.data.get(), kWindow, pos, "");
        if (!n) err = n.error().code().value();
        if (!n || *n == 0) return nullptr;
        w.size = *n;
        return &w;
    }

    int fd;
    int err = 0;
    off_t pos = 0;
    Window windows[2];
    int recent = 0;
};

voidpf zipOpen(voidpf opaque, const void*, int) { return opaque; }

uLong zipRead(voidpf, voidpf stream, void* buf, uLong size) {
    auto* f = static_cast<ZipFile*>(stream);
    uLong done = 0;
    while (done < size) {
        const ZipFile::Window* w = f->windowAt(f->pos);
        if (!w) break;
        const size_t offset = static_cast<size_t>(f->pos - w->start);
        const size_t n = std::min<size_t>(size - done, w->size - offset);
        std::memcpy(static_cast<char*>(buf) + done, w->data.get() + offset, n);
        done += n;
        f->pos += static_cast<off_t>(n);
    }
    return done;
}

uLong zipWrite(voidpf, voidpf stream, const void*, uLong) {
    static_cast<ZipFile*>(stream)->err = EBADF;
    return 0;
}

ZPOS64_T zipTell(voidpf, voidpf stream) { return static_cast<ZPOS64_T>(static_cast<ZipFile*>(stream)->pos); }

long zipSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* f = static_cast<ZipFile*>(stream);
    off_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        base = f->pos;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        struct stat st;
        if (::fstat(f->fd, &st) != 0) {
            f->err = errno;
            return -1;
        }
        base = st.st_size;
    }
    // Unsigned, so that offsets taken from a damaged archive wrap instead of
    // overflowing; anything past what a file offset holds is refused, as
    // lseek would.
    const ZPOS64_T to = static_cast<ZPOS64_T>(base) + offset;
    if (to > static_cast<ZPOS64_T>(std::numeric_limits<off_t>::max())) {
        f->err = EINVAL;
        return -1;
    }
    f->pos = static_cast<off_t>(to);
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

constexpr auto kMostOffset = static_cast<ZPOS64_T>(std::numeric_limits<off_t>::max());

// The current entry's data, found by minizip, read raw from the file and
// inflated here, so that the faster inflate does the work and no byte is
// copied or checksummed twice; the length and the CRC-32 are checked by the
// caller as minizip would. Reading ends at the recorded length, however much
// more the data would give.
struct EntryReader {
    const ZipFile& file;
    const std::string& archive;
    bool deflated;
    ZPOS64_T rawAt;    // where the stored data starts in the archive
    ZPOS64_T rawLeft;  // of its recorded compressed size
    ZPOS64_T left;     // of the recorded length
    Inflater& inflater;
    char* input;
    DropBehind& drop;
    std::string_view pending{};
    bool inputEnded = false;
    ZPOS64_T got = 0;
    uint32_t crc = 0;

    Result<size_t> readRaw(char* buf, size_t size) {
        // Everything read before has been used by now.
        drop.readTo(static_cast<off_t>(std::min(rawAt, kMostOffset)));
        size = static_cast<size_t>(std::min<ZPOS64_T>(size, rawLeft));
        if (size == 0 || rawAt > kMostOffset) return 0;
        const size_t n = TRY(readSomeAt(file.fd, buf, size, static_cast<off_t>(rawAt), archive));
        rawAt += n;
        rawLeft -= n;
        return n;
    }

    Result<size_t> inflate(char* out, size_t size) {
        size_t done = 0;
        while (done < size && !inflater.finished()) {
            if (pending.empty() && !inputEnded) {
                const size_t n = TRY(readRaw(input, kWindow));
                pending = std::string_view(input, n);
                inputEnded = n == 0;
            }
            const std::optional<size_t> n = inflater.run(pending, out + done, size - done);
            if (!n) return fail(zipFailure(Z_DATA_ERROR, file, archive));
            done += *n;
            // The data ends inside the deflate stream: zlib's "no progress
            // possible", reported as it always has been.
            if (*n == 0 && pending.empty() && inputEnded && !inflater.finished())
                return fail(zipFailure(Z_BUF_ERROR, file, archive));
        }
        return done;
    }

    Result<size_t> read(char* out, size_t size) {
        const size_t want = static_cast<size_t>(std::min<ZPOS64_T>(size, left));
        if (want == 0) return 0;
        const size_t n = deflated ? TRY(inflate(out, want)) : TRY(readRaw(out, want));
        crc = crc32Of(crc, std::string_view(out, n));
        left -= n;
        got += n;
        return n;
    }
};

// The stretches of the archive that entries' headers and data take up.
// Entries that share bytes are refused, as zip bombs use them to repeat data
// and, once unpacked data is given back, a later entry would read zeros.
class Extents {
public:
    bool claim(ZPOS64_T start, ZPOS64_T end) {
        auto next = taken_.lower_bound(start);
        if (next != taken_.end() && next->first < end) return false;
        if (next != taken_.begin() && std::prev(next)->second > start) return false;
        taken_.emplace_hint(next, start, end);
        return true;
    }

private:
    std::map<ZPOS64_T, ZPOS64_T> taken_;
};

// What one entry's data needs beside minizip, made once for the archive.
struct Inflating {
    Inflater inflater;
    std::unique_ptr<char[]> input{new char[kWindow]};
    Extents extents;
    DropBehind drop;
};

constexpr ZPOS64_T kLocalHeader = 30;

ZPOS64_T saturatingSum(ZPOS64_T a, ZPOS64_T b) {
    constexpr ZPOS64_T kMost = std::numeric_limits<ZPOS64_T>::max();
    return b > kMost - a ? kMost : a + b;
}

Result<> extractFile(unzFile zip, const ZipFile& file, const std::string& archive, const Entry& e,
                     const std::string& target, mode_t mode, Inflating& inflating) {
    TRY(makeDirs(dirName(target)));
    if (e.info.compression_method != 0 && e.info.compression_method != Z_DEFLATED)
        return fail("zip: unsupported compression method " + std::to_string(e.info.compression_method));
    int method = 0, level = 0;
    if (int r = unzOpenCurrentFile2(zip, &method, &level, 1); r != UNZ_OK) return fail(zipFailure(r, file, archive));
    const ZPOS64_T dataAt = unzGetCurrentFileZStreamPos64(zip);
    const ZPOS64_T header = kLocalHeader + e.info.size_filename;
    const ZPOS64_T dataEnd = saturatingSum(dataAt, e.info.compressed_size);
    if (!inflating.extents.claim(dataAt > header ? dataAt - header : 0, dataEnd)) {
        (void)unzCloseCurrentFile(zip);
        return fail("zip: entries overlap");
    }
    inflating.inflater.restart(Inflater::Framing::raw);
    inflating.drop.startAt(static_cast<off_t>(std::min(dataAt, kMostOffset)));
    EntryReader entry{file, archive, e.info.compression_method == Z_DEFLATED, dataAt, e.info.compressed_size,
                      e.info.uncompressed_size, inflating.inflater, inflating.input.get(), inflating.drop};
    const ByteSource content = [&](char* buf, size_t size) { return entry.read(buf, size); };
    Result<> written = writeFile(target, content, mode);
    (void)unzCloseCurrentFile(zip);
    TRY(std::move(written));
    if (entry.got != e.info.uncompressed_size) return fail("zip: entry " + e.name + " is shorter than recorded");
    if (entry.crc != e.info.crc) return fail(zipFailure(UNZ_CRCERROR, file, archive));
    inflating.drop.readTo(static_cast<off_t>(std::min(dataEnd, kMostOffset)), true);
    return {};
}

}  // namespace

Result<> unzip(const std::string& archive, const std::string& dest, Afterwards afterwards) {
    Fd fd = TRY(openFile(archive, DropBehind::openFlags(afterwards)));
    ZipFile file(fd.get());
    zlib_filefunc64_def io{zipOpen, zipRead, zipWrite, zipTell, zipSeek, zipClose, zipError, &file};
    std::unique_ptr<void, ZipClose> zip(unzOpen2_64(archive.c_str(), &io));
    if (!zip) {
        if (emptyZip(fd.get())) return {};
        return fail(zipFailure(UNZ_BADZIPFILE, file, archive));
    }
    Inflating inflating{.drop = DropBehind(fd.get(), afterwards)};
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
        TRY(extractFile(zip.get(), file, archive, e, target, (m.mode | 0644) & 0777, inflating));
    }
    return {};
}

}  // namespace quillhaven
