// Zip archives, read with minizip through our own close-on-exec descriptor
// and inflated with ISA-L.
#include "launcher/archive/unzip.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "launcher/archive/extract.h"
#include "launcher/archive/inflate.h"
#include "launcher/archive/links.h"
#include "launcher/platform/files.h"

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
        int64_t start = 0;
        size_t size = 0;
        bool holds(int64_t pos) const { return pos >= start && pos < start + static_cast<int64_t>(size); }
    };

    explicit ZipFile(const Fd& fd) : fd(fd) {}

    // The window holding pos, loaded when neither does; none at the end of
    // the file or on a read error (then kept in err).
    Window* windowAt(int64_t pos) {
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
        Result<size_t> n = readSomeAt(fd.get(), w.data.get(), kWindow, pos, "");
        if (!n) err = n.error().code().value();
        if (!n || *n == 0) return nullptr;
        w.size = *n;
        return &w;
    }

    const Fd& fd;
    int err = 0;
    int64_t pos = 0;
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
        f->pos += static_cast<int64_t>(n);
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
    int64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        base = f->pos;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        auto info = fileInfo(f->fd, "");
        if (!info) {
            f->err = info.error().code().value();
            return -1;
        }
        base = info->size;
    }
    // Unsigned, so that offsets taken from a damaged archive wrap instead of
    // overflowing; anything past what a file offset holds is refused, as
    // lseek would.
    const ZPOS64_T to = static_cast<ZPOS64_T>(base) + offset;
    if (to > static_cast<ZPOS64_T>(std::numeric_limits<int64_t>::max())) {
        f->err = EINVAL;
        return -1;
    }
    f->pos = static_cast<int64_t>(to);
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
bool emptyZip(const Fd& fd) {
    unsigned char end[22];
    auto got = readSomeAt(fd.get(), reinterpret_cast<char*>(end), sizeof end, 0, "");
    auto info = fileInfo(fd, "");
    if (!got || *got != sizeof end || !info) return false;
    if (std::memcmp(end, "PK\x05\x06", 4) != 0) return false;
    if (std::any_of(end + 4, end + 20, [](unsigned char c) { return c != 0; })) return false;
    return info->size == int64_t(sizeof end + (end[20] | end[21] << 8));
}

struct ZipClose {
    void operator()(unzFile z) const { unzClose(z); }
};

struct Entry {
    std::string name;
    unz_file_info64 info;
    // Where its local header starts, when only the zip64 field says so.
    std::optional<ZPOS64_T> headerAt;
};

uint64_t littleEndian(std::string_view bytes) {
    uint64_t v = 0;
    for (size_t i = bytes.size(); i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[i]);
    return v;
}

constexpr ZPOS64_T kAllOnes = 0xffffffff;

// Debian's minizip compares the central record's 32-bit fields with an
// unsigned long of all ones, which on 64-bit systems they never equal, so it
// never reads the zip64 field: sizes from 4 GiB up (and any made with
// zip -fz) come back as all ones, and an entry whose header lies past 4 GiB
// is looked for at 4 GiB. The field is read here. Its values come in a fixed
// order, each only when the record's own field is all ones: the size, the
// compressed size, then the header's offset (whose 32-bit field minizip
// doesn't tell, so a third value is taken as the offset).
Result<> readZip64(Entry& e, std::string_view extra) {
    while (extra.size() >= 4) {
        const uint64_t id = littleEndian(extra.substr(0, 2)), size = littleEndian(extra.substr(2, 2));
        std::string_view values = extra.substr(4, size);
        extra.remove_prefix(std::min<size_t>(extra.size(), 4 + size));
        if (id != 0x0001) continue;
        const auto take = [&values](ZPOS64_T& v) {
            if (values.size() < 8) return false;
            v = littleEndian(values.substr(0, 8));
            values.remove_prefix(8);
            return true;
        };
        if ((e.info.uncompressed_size == kAllOnes && !take(e.info.uncompressed_size)) ||
            (e.info.compressed_size == kAllOnes && !take(e.info.compressed_size)))
            return fail("zip: entry " + e.name + " has no 64-bit size");
        if (ZPOS64_T at = 0; take(at)) e.headerAt = at;
        return {};
    }
    return {};
}

Result<Entry> currentEntry(unzFile zip, const ZipFile& file, const std::string& archive) {
    Entry e;
    if (int r = unzGetCurrentFileInfo64(zip, &e.info, nullptr, 0, nullptr, 0, nullptr, 0); r != UNZ_OK)
        return fail(zipFailure(r, file, archive));
    // The stored name is counted, so it is read whole, without relying on a terminator.
    e.name.resize(e.info.size_filename + 1);
    std::string extra(e.info.size_file_extra, '\0');
    if (int r = unzGetCurrentFileInfo64(zip, nullptr, e.name.data(), e.name.size(), extra.data(), extra.size(),
                                        nullptr, 0);
        r != UNZ_OK)
        return fail(zipFailure(r, file, archive));
    e.name.resize(e.info.size_filename);
    TRY(readZip64(e, extra));
    return e;
}

// The file type in a Unix mode word, as the zip format stores it whatever
// the system reading it.
constexpr uint32_t kUnixType = 0170000;
constexpr uint32_t kUnixFolder = 0040000;
constexpr uint32_t kUnixLink = 0120000;

// The permission bits the entry carries and whether it is a folder, by the
// system that recorded it.
struct EntryMode {
    uint32_t mode = 0;
    bool folder = false;
    bool link = false;  // a symbolic link, its target the entry's data
};

EntryMode entryMode(const Entry& e) {
    EntryMode m;
    const uLong attrs = e.info.external_fa;
    switch (e.info.version >> 8) {
    case 3:   // Unix
    case 19:  // macOS
        m.mode = static_cast<uint32_t>(attrs >> 16);
        m.folder = (m.mode & kUnixType) == kUnixFolder;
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
    m.link = !m.folder && (m.mode & kUnixType) == kUnixLink;
    return m;
}

constexpr auto kMostOffset = static_cast<ZPOS64_T>(std::numeric_limits<int64_t>::max());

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
        drop.readTo(static_cast<int64_t>(std::min(rawAt, kMostOffset)));
        size = static_cast<size_t>(std::min<ZPOS64_T>(size, rawLeft));
        if (size == 0 || rawAt > kMostOffset) return 0;
        const size_t n = TRY(readSomeAt(file.fd.get(), buf, size, static_cast<int64_t>(rawAt), archive));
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

ZPOS64_T saturatingSum(ZPOS64_T a, ZPOS64_T b) {
    constexpr ZPOS64_T kMost = std::numeric_limits<ZPOS64_T>::max();
    return b > kMost - a ? kMost : a + b;
}

constexpr ZPOS64_T kLocalHeader = 30;

// Where the entry's data starts. minizip finds it, checking the local header
// against the central record; an entry placed only by the zip64 field has
// its header read here, at the offset recorded (where minizip would also add
// any bytes found before the archive, which no zip64 writer leaves).
Result<ZPOS64_T> dataStart(unzFile zip, const ZipFile& file, const std::string& archive, const Entry& e) {
    if (!e.headerAt) {
        int method = 0, level = 0;
        if (int r = unzOpenCurrentFile2(zip, &method, &level, 1); r != UNZ_OK)
            return fail(zipFailure(r, file, archive));
        const ZPOS64_T at = unzGetCurrentFileZStreamPos64(zip);
        (void)unzCloseCurrentFile(zip);
        return at;
    }
    char h[kLocalHeader];
    const size_t n = *e.headerAt > kMostOffset
                         ? 0
                         : TRY(readSomeAt(file.fd.get(), h, sizeof h, static_cast<int64_t>(*e.headerAt), archive));
    const std::string_view header(h, n);
    if (n < sizeof h || !header.starts_with("PK\x03\x04") ||
        littleEndian(header.substr(8, 2)) != e.info.compression_method ||
        littleEndian(header.substr(26, 2)) != e.info.size_filename)
        return fail(zipFailure(UNZ_BADZIPFILE, file, archive));
    return saturatingSum(*e.headerAt, kLocalHeader + littleEndian(header.substr(26, 2)) +
                                          littleEndian(header.substr(28, 2)));
}

// Streams the entry's data through consume, then checks its length and its
// CRC-32 against the central record, as minizip would.
Result<> readEntry(unzFile zip, const ZipFile& file, const std::string& archive, const Entry& e,
                   Inflating& inflating, const std::function<Result<>(const ByteSource&)>& consume) {
    if (e.info.compression_method != 0 && e.info.compression_method != Z_DEFLATED)
        return fail("zip: unsupported compression method " + std::to_string(e.info.compression_method));
    const ZPOS64_T dataAt = TRY(dataStart(zip, file, archive, e));
    const ZPOS64_T header = kLocalHeader + e.info.size_filename;
    const ZPOS64_T headerAt = e.headerAt ? *e.headerAt : dataAt > header ? dataAt - header : 0;
    const ZPOS64_T dataEnd = saturatingSum(dataAt, e.info.compressed_size);
    if (!inflating.extents.claim(headerAt, dataEnd)) return fail("zip: entries overlap");
    inflating.inflater.restart(Inflater::Framing::raw);
    inflating.drop.startAt(static_cast<int64_t>(std::min(dataAt, kMostOffset)));
    EntryReader entry{file, archive, e.info.compression_method == Z_DEFLATED, dataAt, e.info.compressed_size,
                      e.info.uncompressed_size, inflating.inflater, inflating.input.get(), inflating.drop};
    TRY(consume([&](char* buf, size_t size) { return entry.read(buf, size); }));
    if (entry.got != e.info.uncompressed_size) return fail("zip: entry " + e.name + " is shorter than recorded");
    if (entry.crc != e.info.crc) return fail(zipFailure(UNZ_CRCERROR, file, archive));
    inflating.drop.readTo(static_cast<int64_t>(std::min(dataEnd, kMostOffset)), true);
    return {};
}

Result<> extractFile(unzFile zip, const ZipFile& file, const std::string& archive, const Entry& e,
                     const std::string& target, Permissions perms, Inflating& inflating, const WriteWatcher& watch) {
    TRY(makeDirs(dirName(target)));
    return readEntry(zip, file, archive, e, inflating,
                     [&](const ByteSource& content) { return writeFile(target, content, perms, watch); });
}

// The target a symbolic link entry holds as its data, no longer than the
// system takes one.
Result<std::string> linkTarget(unzFile zip, const ZipFile& file, const std::string& archive, const Entry& e,
                               const std::string& path, Inflating& inflating) {
    constexpr size_t kLongest = kLongestLinkTarget;
    std::string text(kLongest + 1, '\0');
    size_t got = 0;
    TRY(readEntry(zip, file, archive, e, inflating, [&](const ByteSource& content) -> Result<> {
        while (got < text.size()) {
            const size_t n = TRY(content(text.data() + got, text.size() - got));
            if (n == 0) break;
            got += n;
        }
        if (got > kLongest) return fail(Error::sys("symlink", path, ENAMETOOLONG));
        return {};
    }));
    text.resize(got);
    // A NUL would cut the target short at the system call.
    if (text.find('\0') != std::string::npos) return fail(Error::sys("symlink", path, EINVAL));
    return text;
}

}  // namespace

Result<SkippedLinks> unzip(const std::string& archive, const std::string& dest, Afterwards afterwards,
                           const WriteWatcher& watch) {
    Fd fd = TRY(openForReading(archive, afterwards));
    ZipFile file(fd);
    zlib_filefunc64_def io{zipOpen, zipRead, zipWrite, zipTell, zipSeek, zipClose, zipError, &file};
    std::unique_ptr<void, ZipClose> zip(unzOpen2_64(archive.c_str(), &io));
    if (!zip) {
        if (emptyZip(fd)) return SkippedLinks{};
        return fail(zipFailure(UNZ_BADZIPFILE, file, archive));
    }
    Inflating inflating{.drop = DropBehind(fd.get(), afterwards)};
    unz_global_info64 global;
    if (int r = unzGetGlobalInfo64(zip.get(), &global); r != UNZ_OK) return fail(zipFailure(r, file, archive));
    ArchiveLinks links(dest);
    for (ZPOS64_T i = 0; i < global.number_entry; ++i) {
        int r = i == 0 ? unzGoToFirstFile(zip.get()) : unzGoToNextFile(zip.get());
        if (r != UNZ_OK) return fail(zipFailure(r, file, archive));
        Entry e = TRY(currentEntry(zip.get(), file, archive));
        const std::string target = TRY(inside(dest, e.name));
        // A NUL would cut the path short at the system call.
        if (e.name.find('\0') != std::string::npos) return fail(Error::sys("open", target, EINVAL));
        const EntryMode m = entryMode(e);
        if (m.folder) {
            (void)makeDirs(target);
        } else if (m.link) {
            std::string to = TRY(linkTarget(zip.get(), file, archive, e, target, inflating));
            TRY(links.add(LinkKind::symbolic, target, std::move(e.name), std::move(to)));
        } else {
            TRY(extractFile(zip.get(), file, archive, e, target, Permissions(m.mode) | kFilePermissions, inflating, watch));
            links.wroteFile(target);
        }
    }
    return links.make();
}

}  // namespace quillhaven
