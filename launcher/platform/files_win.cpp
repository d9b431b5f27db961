/*
 * Carries out the launcher's file, folder, link, pipe and temporary-name work on Windows through
 * Win32 and the CRT. Paths arrive as narrow strings, go through wide on their way to the system's
 * wide-character calls, and come back through narrow or fromSystemPath. Failures travel as Result
 * values built from a Win32 or errno code, so a code has to be picked up before another system
 * call can overwrite it. Removing and renaming share removeOne and retried, which deal with
 * read-only flags and files that are briefly in use. writeFileAtomic joins the pieces: a fresh
 * temporary file is written, flushed, closed, given its mode and only then renamed into place.
 */
#include "launcher/platform/files.h"

// The system's own headers need windows.h first.
#include "launcher/platform/win.h"

#include <winioctl.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>


namespace quillhaven {

// Drops the descriptor without reporting a failed close; where that failure matters, as after
// writing, call close() instead. A second call does nothing, since fd_ is then -1.
void Fd::reset() {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
}

Result<> Fd::close(std::string_view path) {
    // The member is emptied before the system is asked, so a close that fails is not tried again
    // on a number the CRT may have given to another file by then. Closing an empty Fd succeeds.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::_close(fd) != 0) return fail(Error::sys("close", path, errno));
    return {};
}

namespace {

// A handle of the system's own, closed when it goes out of scope.
struct Handle {
    // INVALID_HANDLE_VALUE, not null, marks the empty state, because that is what CreateFileW
    // returns on failure.
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE h) : h(h) {}
    // Two copies would close the same handle twice. openHandle can still return one by value, as
    // the result is built directly in the caller's variable.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    explicit operator bool() const { return h != INVALID_HANDLE_VALUE; }
};

// Sharing everything lets other programs go on reading, writing, renaming or deleting the file
// while it is open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a file or a folder (FILE_FLAG_BACKUP_SEMANTICS) for asking about it
// or flushing it; with keep, a link itself rather than what it leads to.
Handle openHandle(const std::string& path, DWORD access, Links links = Links::follow) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    // Without this flag CreateFileW opens the target of the link, and a link whose target is gone
    // can't be opened at all.
    if (links == Links::keep) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    return Handle(CreateFileW(wide(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

// Turns a FILETIME into the system clock's own unit. For example 116444736010000000 leaves
// 10000000 ticks after the subtraction, which is 1000000000 ns or one second after the Unix epoch.
std::chrono::system_clock::time_point fromFileTime(FILETIME t) {
    // FILETIME counts 100 ns steps from 1601; the Unix epoch is 11644473600 s later.
    const int64_t ticks = (int64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) - 116444736000000000LL;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ticks * 100)));
}

// Windows has no execute bit: every regular file counts as one its owner
// may run, and read-only files lose their write bits.
FileInfo describe(const BY_HANDLE_FILE_INFORMATION& st, bool link, DWORD type) {
    FileInfo info;
    const DWORD a = st.dwFileAttributes;
    // The link test has to come first: a link to a folder carries the directory attribute too and
    // would otherwise be reported as a folder.
    if (link) info.kind = FileKind::link;
    else if (a & FILE_ATTRIBUTE_DIRECTORY) info.kind = FileKind::folder;
    else if (type == FILE_TYPE_DISK) info.kind = FileKind::file;
    const bool readOnly = (a & FILE_ATTRIBUTE_READONLY) != 0;
    info.executable = info.kind == FileKind::file || info.kind == FileKind::folder;
    // A read-only file goes from 0755 to 0555, and anything that is neither file nor folder from
    // 0644 to 0444.
    info.perms = Permissions(info.executable ? 0755 : 0644) & ~(readOnly ? Permissions(0222) : Permissions::none);
    // The halves are joined as unsigned numbers: high 1 and low 5 give 4294967301 bytes.
    info.size = int64_t(uint64_t(st.nFileSizeHigh) << 32 | st.nFileSizeLow);
    info.modified = fromFileTime(st.ftLastWriteTime);
    // The volume serial number and the file index together identify the file, so two hard links to
    // one file get the same id.
    info.id = {st.dwVolumeSerialNumber, uint64_t(st.nFileIndexHigh) << 32 | st.nFileIndexLow};
    info.names = st.nNumberOfLinks;
    return info;
}

// Shared by both fileInfo functions. The handle stays the caller's and is not closed here.
Result<FileInfo> describeHandle(HANDLE h, std::string_view path, bool keepLinks) {
    BY_HANDLE_FILE_INFORMATION st;
    if (!GetFileInformationByHandle(h, &st)) return fail(winError("stat", path));
    bool link = false;
    // Other things than symbolic links carry the reparse attribute, junctions among them, so the
    // tag decides. A junction, or a tag that can't be read, leaves link false and the entry is
    // described by its plain attributes.
    if (keepLinks && (st.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        FILE_ATTRIBUTE_TAG_INFO tag;
        link = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
               tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
    }
    return describe(st, link, GetFileType(h));
}

}  // namespace

Result<FileInfo> fileInfo(const std::string& path, Links links) {
    // Access 0 is enough to ask for attributes, and it works on files whose contents the user may
    // not read.
    Handle h = openHandle(path, 0, links);
    if (!h) return fail(winError("stat", path));
    return describeHandle(h.h, path, links == Links::keep);
}

Result<FileInfo> fileInfo(const Fd& fd, std::string_view path) {
    const HANDLE h = osHandle(fd);
    if (h == INVALID_HANDLE_VALUE) return fail(Error::sys("stat", path, EBADF));
    // Pipes, consoles and devices have no file information to ask for, so they are answered as
    // FileKind::other rather than as an error.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        FileInfo info;
        info.kind = FileKind::other;
        return info;
    }
    return describeHandle(h, path, false);
}

Result<Fd> openForReading(const std::string& path, Afterwards afterwards) {
    // A file that is to be removed afterwards is opened for writing as well, because giving back
    // its space while reading, as DropBehind::readTo does, needs a handle with write access.
    return openFile(path, afterwards == Afterwards::removed ? _O_RDWR : _O_RDONLY);
}

namespace {

// The CRT's mode: only whether the owner may write is kept.
int crtMode(Permissions perms) {
    return _S_IREAD | ((perms & Permissions::owner_write) != Permissions::none ? _S_IWRITE : 0);
}

// Refuses what is not a file on a disk: a folder, a pipe, a device (CON, NUL).
Result<Fd> onlyRegular(Fd fd, const std::string& path) {
    // The check is made on the open descriptor, not on the path, so it speaks of the very file the
    // caller will go on to use.
    const HANDLE h = osHandle(fd);
    BY_HANDLE_FILE_INFORMATION st;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &st) ||
        (st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail(path + " is not a regular file");
    return fd;
}

}  // namespace

Result<Fd> createFile(const std::string& path, Permissions perms) {
    return openFile(path, _O_WRONLY | _O_CREAT | _O_TRUNC, crtMode(perms));
}

Result<Fd> openToContinue(const std::string& path, Permissions perms) {
    // Opening follows links, so onlyRegular would see the target and accept it; a link has to be
    // caught by its path first. A path that doesn't exist fails fileInfo and simply goes on to be
    // created.
    if (auto info = fileInfo(path, Links::keep); info && info->kind == FileKind::link)
        return fail(path + " is not a regular file");
    // There is no _O_TRUNC here: what an earlier run wrote must survive for the caller to continue
    // from.
    return onlyRegular(TRY(openFile(path, _O_RDWR | _O_CREAT, crtMode(perms))), path);
}

// Sets the file's length and leaves the position at its new end, so that the next plain write
// continues there. A larger size extends the file with zero bytes.
Result<> truncateAt(const Fd& fd, int64_t size, std::string_view path) {
    // _chsize_s returns its error code, unlike _lseeki64 below, which leaves it in errno.
    if (errno_t err = ::_chsize_s(fd.get(), size); err != 0) return fail(Error::sys("truncate", path, err));
    if (::_lseeki64(fd.get(), size, SEEK_SET) < 0) return fail(Error::sys("seek", path, errno));
    return {};
}

// Goes straight to openFile, since onlyRegular would refuse this device.
Result<Fd> openNullDevice() { return openFile("NUL", _O_RDWR); }

// Windows reads ahead on its own, and writes back on its own.
void adviseSequential(const Fd&) {}

void startWriteBack(const Fd&) {}

// True means that a read won't block, either because bytes are waiting or because the writer has
// gone and the read will report the end. False means only that the limit passed.
Result<bool> waitForPipe(const Fd& fd, std::chrono::milliseconds limit) {
    // Anonymous pipes can't be waited on: they are asked, briefly and often.
    constexpr auto kPoll = std::chrono::milliseconds(10);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(osHandle(fd), nullptr, 0, nullptr, &available, nullptr)) {
            const DWORD err = GetLastError();
            // With the write end closed there is nothing more to wait for; the caller learns of
            // the end from its next read.
            if (err == ERROR_BROKEN_PIPE) return true;
            return fail(winError("peek", "pipe", err));
        }
        if (available > 0) return true;
        // The deadline is checked after the peek, so a limit of zero still looks once. With a
        // limit of 25 ms the peeks fall at about 0, 10, 20 and 30 ms, and the last one returns
        // false.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

Result<> writeToPipe(const Fd& fd, std::string_view data) { return writeAll(fd.get(), data, "pipe"); }

Result<Pipe> openPipe() {
    int ends[2];
    // _O_NOINHERIT keeps child processes from getting copies of the ends by accident; a stray copy
    // of the write end would keep the reader from ever seeing the end. _O_BINARY stops the CRT
    // from translating line ends.
    if (::_pipe(ends, 65536, _O_BINARY | _O_NOINHERIT) != 0) return fail(Error::sys("pipe", errno));
    // _pipe fills in the read end first and the write end second.
    return Pipe{Fd(ends[0]), Fd(ends[1])};
}

// Loops until the system has taken all of data, as one _write may take less than it was given. On
// failure an earlier part may already have been written.
Result<> writeAll(int fd, std::string_view data, std::string_view path) {
    while (!data.empty()) {
        // _write takes an unsigned count but returns an int, so a piece can't exceed INT_MAX. If
        // each write is complete, 5000000000 bytes go out as 2147483647, 2147483647 and 705032706.
        const unsigned chunk = unsigned(std::min<size_t>(data.size(), INT_MAX));
        const int n = ::_write(fd, data.data(), chunk);
        if (n < 0) {
            // The CRT says EINVAL where the pipe's reader has gone.
            const int err = GetLastError() == ERROR_NO_DATA ? EPIPE : errno;
            return fail(Error::sys("write", path, err));
        }
        data.remove_prefix(size_t(n));
    }
    return {};
}

Result<> writeToOutput(std::string_view data) { return writeAll(1, data, "standard output"); }
bool outputIsTerminal() { return _isatty(1) != 0; }

Result<> writeToError(std::string_view data) { return writeAll(2, data, "standard error"); }

Result<> writeWholeFile(const std::string& path, std::string_view data, Permissions perms, Existing existing) {
    // With Existing::refuse, _O_EXCL makes the open fail when the name is taken, in one step with
    // creating it; otherwise the old contents are cut off at once.
    const int flags = _O_WRONLY | _O_CREAT | (existing == Existing::refuse ? _O_EXCL : _O_TRUNC);
    Fd fd = TRY(openFile(path, flags, crtMode(perms)));
    auto written = writeAll(fd.get(), data, path);
    // The close counts as part of the write, since an error may show up only there.
    if (written) written = fd.close(path);
    if (!written && existing == Existing::refuse) (void)removeFile(path);
    return written;
}

// One read, which may bring fewer bytes than asked for; 0 means the end of the file when size is
// not zero.
Result<size_t> readSome(int fd, char* buf, size_t size, std::string_view path) {
    const int n = ::_read(fd, buf, unsigned(std::min<size_t>(size, INT_MAX)));
    if (n < 0) return fail(Error::sys("read", path, errno));
    return size_t(n);
}

// Positioned through OVERLAPPED.
Result<size_t> readSomeAt(int fd, char* buf, size_t size, int64_t offset, std::string_view path) {
    OVERLAPPED at{};
    // The offset is split into 32-bit halves: 5368709120 (5 GiB) becomes Offset 1073741824 and
    // OffsetHigh 1.
    at.Offset = DWORD(uint64_t(offset));
    at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
    // A read at an offset moves a synchronous handle's position: put it back.
    const HANDLE h = osHandle(fd);
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(h, LARGE_INTEGER{}, &position, FILE_CURRENT))
        return fail(winError("seek", path, GetLastError()));
    DWORD n = 0;
    const bool read = ReadFile(h, buf, DWORD(std::min<size_t>(size, 1u << 30)), &n, &at);
    // The error is saved here because putting the position back is another system call and may
    // replace it.
    const DWORD err = read ? ERROR_SUCCESS : GetLastError();
    SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
    if (!read) {
        // With an OVERLAPPED offset, reading at or past the end fails with this code instead of
        // succeeding with no bytes. It becomes 0, so callers see the end just as with readSome.
        if (err == ERROR_HANDLE_EOF) return 0;
        return fail(winError("read", path, err));
    }
    return size_t(n);
}

// Writes all of data at offset and then restores the handle's position as readSomeAt does, also
// after a failure.
Result<> writeAllAt(int fd, std::string_view data, int64_t offset, std::string_view path) {
    const HANDLE h = osHandle(fd);
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(h, LARGE_INTEGER{}, &position, FILE_CURRENT))
        return fail(winError("seek", path, GetLastError()));
    DWORD err = ERROR_SUCCESS;
    while (!data.empty() && err == ERROR_SUCCESS) {
        OVERLAPPED at{};
        at.Offset = DWORD(uint64_t(offset));
        at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
        DWORD n = 0;
        if (!WriteFile(h, data.data(), DWORD(std::min<size_t>(data.size(), 1u << 30)), &n, &at)) err = GetLastError();
        // Both the data and the offset advance by what was really written, so a short write
        // continues where it stopped.
        data.remove_prefix(n);
        offset += n;
    }
    SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
    if (err != ERROR_SUCCESS) return fail(winError("write", path, err));
    return {};
}

Result<Fd> openRegularFile(const std::string& path) {
    // A device name (NUL, CON) opens a device, which the check below refuses.
    return onlyRegular(TRY(openFile(path, _O_RDONLY)), path);
}

// Creates path and its missing parents from the top down. For "a/b/c" with only "a" present, the
// calls descend to "a", which returns at once, and then "a/b" and "a/b/c" are made on the way
// back.
Result<> makeDirs(const std::string& path, Permissions perms) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
        // A link to a folder has this attribute too and is accepted as it is.
        if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
        return fail(Error::sys("mkdir", path, ENOTDIR));
    }
    std::string parent = dirName(path);
    // At a root dirName gives back the path itself, which ends the recursion.
    if (parent != path) TRY(makeDirs(parent, perms));
    if (!CreateDirectoryW(wide(path).c_str(), nullptr)) {
        const DWORD err = GetLastError();
        // Someone else may have made it in the meantime.
        if (err == ERROR_ALREADY_EXISTS && isDir(path)) return {};
        return fail(winError("mkdir", path, err));
    }
    return {};
}

namespace {

// A read-only file can't be removed or replaced until that flag is gone.
void allowWriting(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(path.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
}

// A file that another process (an antivirus scanner, the indexer, a reader
// that has not closed it yet) holds open can't be renamed over or removed
// for a moment; Wine refuses to rename over a file a reader has open.
template <class Call>
bool retried(Call call) {
    // Up to 41 tries with 50 ms between them, so about two seconds at most. A refusal that lasts,
    // such as missing rights, uses up that whole time before it is reported; other errors return
    // at once.
    for (int attempt = 0;; ++attempt) {
        if (call()) return true;
        const DWORD err = GetLastError();
        if (attempt == 40 || (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION)) {
            // Callers read GetLastError after a false result, so the code of the last try is set
            // again.
            SetLastError(err);
            return false;
        }
        Sleep(50);
    }
}

// Removes one file, link or empty folder. The folder flag must match the entry, because
// DeleteFileW refuses folders and links to folders, and RemoveDirectoryW refuses files.
bool removeOne(const std::wstring& path, bool folder) {
    allowWriting(path);
    return retried([&] { return folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()); });
}

struct Found {
    std::string name;
    DWORD attributes;
};

// Lists a folder without "." and "..", keeping the attributes that come with each entry so that
// callers needn't ask for them again.
Result<std::vector<Found>> findAll(const std::string& path) {
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW(wide(path + "/*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return fail(winError("open", path));
    std::vector<Found> out;
    do {
        std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") out.push_back({narrow(name), data.dwFileAttributes});
    } while (FindNextFileW(find, &data));
    // FindNextFileW returns false both at the end and on an error; only the code tells them apart,
    // and it must be read before FindClose.
    const DWORD err = GetLastError();
    FindClose(find);
    if (err != ERROR_NO_MORE_FILES) return fail(winError("readdir", path, err));
    return out;
}

// A folder that is a link (or a junction) is removed as the link, never
// followed into.
bool realFolder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Removes a tree with a stack of its own instead of recursion, so depth doesn't use up the call
// stack. Each folder is seen twice: first its entries are removed and its subfolders pushed, then,
// once those above it are gone, the folder itself is removed. Failures don't stop the walk; the
// first one is returned.
Result<> removeTree(const std::string& root) {
    std::vector<std::pair<std::string, bool>> stack{{root, false}};
    Result<> first;
    auto note = [&](Result<> r) {
        if (!r && first) first = std::move(r);
    };
    while (!stack.empty()) {
        // A copy, not a reference: emplace_back below may move the stack's storage while path is
        // still in use.
        auto [path, visited] = stack.back();
        if (visited) {
            stack.pop_back();
            // Something that has vanished meanwhile is what was wanted, so it is no error.
            if (!removeOne(wide(path), true) && GetLastError() != ERROR_FILE_NOT_FOUND)
                note(fail(winError("rmdir", path)));
            continue;
        }
        stack.back().second = true;
        auto entries = findAll(path);
        if (!entries) {
            note(fail(std::move(entries).error()));
            // The folder stays on the stack marked as visited, so its removal is still tried on
            // the next round.
            continue;
        }
        for (const Found& e : *entries) {
            const std::string child = path + "/" + e.name;
            if (realFolder(e.attributes)) {
                stack.emplace_back(child, false);
            } else if (!removeOne(wide(child), (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) &&
                       GetLastError() != ERROR_FILE_NOT_FOUND) {
                note(fail(winError("unlink", child)));
            }
        }
    }
    return first;
}

}  // namespace

// Removes whatever is at path. A missing path counts as success, unlike in removeFile, which
// reports it.
Result<> removeAll(const std::string& path) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
        return fail(winError("stat", path, err));
    }
    if (realFolder(a)) return removeTree(path);
    if (!removeOne(wide(path), (a & FILE_ATTRIBUTE_DIRECTORY) != 0) && GetLastError() != ERROR_FILE_NOT_FOUND)
        return fail(winError("unlink", path));
    return {};
}

Result<> renameFile(const std::string& from, const std::string& to) {
    const std::wstring source = wide(from), target = wide(to);
    // Replacing an empty folder, as rename does on POSIX.
    const DWORD a = GetFileAttributesW(target.c_str());
    // MoveFileExW can't replace a folder. RemoveDirectoryW takes only empty ones, so a folder with
    // contents stays, and the move then reports the failure.
    if (a != INVALID_FILE_ATTRIBUTES && realFolder(a) && isDir(from)) (void)RemoveDirectoryW(target.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) allowWriting(target);
    const bool moved = retried([&] {
        // MOVEFILE_COPY_ALLOWED is not given, so a file is not copied to another volume; such a
        // rename fails. MOVEFILE_WRITE_THROUGH makes the call wait until the move has reached the
        // disk.
        return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    });
    if (!moved) return fail(winError("rename", from + " " + to));
    return {};
}

Result<> linkFile(const std::string& from, const std::string& to) {
    // CreateHardLinkW takes the new name first and the existing file second, the reverse of this
    // function's order.
    if (!CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr))
        return fail(winError("link", from + " " + to));
    return {};
}

Result<> symlinkFile(const std::string& target, const std::string& path) {
    // The system reads "\" and a drive as the link's own: such a target
    // could lead anywhere.
    if (target.find_first_of("\\:") != std::string::npos) return fail(Error::sys("symlink", path, EINVAL));
    std::wstring systemTarget = wide(target);
    std::replace(systemTarget.begin(), systemTarget.end(), L'/', L'\\');
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    // Windows fixes at creation whether a link is for a file or a folder, so the target is looked
    // up from the link's own folder. A target that doesn't exist yet gives a file link.
    if (isDir(joinPath(dirName(path), target))) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    const std::wstring at = wide(path);
    if (!CreateSymbolicLinkW(at.c_str(), systemTarget.c_str(), flags)) return fail(winError("symlink", path));
    // Wine answers yes and makes nothing: that is a refusal too, and the
    // caller copies what the link leads to, as without developer mode.
    if (GetFileAttributesW(at.c_str()) == INVALID_FILE_ATTRIBUTES)
        return fail(winError("symlink", path, ERROR_PRIVILEGE_NOT_HELD));
    return {};
}

namespace {

// The part of the system's reparse data that a symbolic link fills.
struct SymlinkReparse {
    // The order and widths of the fields must match the system's layout, as readLink lays this
    // struct over the raw bytes. Offsets and lengths count bytes, and the offsets start at paths.
    DWORD tag;
    WORD dataLength;
    WORD reserved;
    WORD substituteOffset;
    WORD substituteLength;
    WORD printOffset;
    WORD printLength;
    ULONG flags;
    WCHAR paths[1];
};

}  // namespace

Result<std::string> readLink(const std::string& path) {
    Handle h = openHandle(path, 0, Links::keep);
    if (!h) return fail(winError("readlink", path));
    // The largest size reparse data can have, so one call is enough.
    std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD n = 0;
    if (!DeviceIoControl(h.h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), DWORD(buf.size()), &n, nullptr))
        return fail(winError("readlink", path));
    const auto* r = reinterpret_cast<const SymlinkReparse*>(buf.data());
    // Checks that the header and the printed name lie inside the n bytes received before they are
    // used. Junctions have another tag and are refused. The header takes 20 bytes, so a
    // printOffset of 8 and a printLength of 6 need n to be at least 34.
    if (n < offsetof(SymlinkReparse, paths) || r->tag != IO_REPARSE_TAG_SYMLINK ||
        offsetof(SymlinkReparse, paths) + size_t(r->printOffset) + r->printLength > n)
        return fail(Error::sys("readlink", path, EINVAL));
    // The print name is the readable form; the substitute name may carry the system's own prefix.
    // It isn't zero-terminated, hence the explicit length, and bytes are halved into WCHARs:
    // offset 8 and length 6 mean three characters from index 4.
    std::string target = fromSystemPath(std::wstring_view(r->paths + r->printOffset / 2, r->printLength / 2));
    if (target.size() > kLongestLinkTarget) return fail(Error::sys("readlink", path, ENAMETOOLONG));
    return target;
}

Result<> removeFile(const std::string& path) {
    const std::wstring p = wide(path);
    if (removeOne(p, false)) return {};
    // Kept so that, when the second try as a folder doesn't help, the caller hears why the first
    // one failed.
    const DWORD err = GetLastError();
    const DWORD a = GetFileAttributesW(p.c_str());
    // DeleteFileW doesn't take folders or links to folders. RemoveDirectoryW does, but a folder
    // only when it is empty.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && removeOne(p, true)) return {};
    return fail(winError("remove", path, err));
}

// Windows keeps one permission of its own: read-only, for a file without
// the owner's write bit.
Result<> changeMode(const std::string& path, Permissions perms) {
    const std::wstring p = wide(path);
    const DWORD a = GetFileAttributesW(p.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return fail(winError("chmod", path));
    const bool readOnly = (perms & Permissions::owner_write) == Permissions::none;
    const DWORD wanted = readOnly ? a | FILE_ATTRIBUTE_READONLY : a & ~FILE_ATTRIBUTE_READONLY;
    if (wanted != a && !SetFileAttributesW(p.c_str(), wanted)) return fail(winError("chmod", path));
    return {};
}

Result<> syncFile(const std::string& path) {
    // FlushFileBuffers needs a handle with write access, so a read-only file can't be flushed this
    // way.
    Handle h = openHandle(path, GENERIC_WRITE);
    if (!h) return fail(winError("open", path));
    if (!FlushFileBuffers(h.h)) return fail(winError("sync", path));
    return {};
}

// Flushing a whole volume takes an administrator; what the launcher wrote
// below path is flushed file by file instead.
Result<> syncFileSystem(const std::string& path) {
    std::vector<std::string> folders{path};
    if (!isDir(path)) return syncFile(path);
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        for (const Found& e : TRY(findAll(folder))) {
            const std::string child = folder + "/" + e.name;
            // Links and junctions are passed over, so the walk stays below path. Unlike
            // removeTree, it stops at the first error.
            if (realFolder(e.attributes)) folders.push_back(child);
            else if (!(e.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) TRY(syncFile(child));
        }
    }
    return {};
}

// Gives the disk space of what has been read back to the system while the file is still open. The
// freed range reads as zeros afterwards, so only data that is never needed again may lie before
// offset.
void DropBehind::readTo(int64_t offset, bool ended) {
    constexpr int64_t kStep = int64_t(8) << 20;
    // Whole clusters only, as the file system frees nothing less.
    constexpr int64_t kBlock = 65536;
    if (fd_ < 0 || offset - dropped_ < (ended ? kBlock : kStep)) return;
    // The start is rounded up and the end down to whole blocks. With dropped_ at 8388608 and a
    // final offset of 8458608, the range is 8388608 to 8454144, and the last 4464 bytes stay.
    const int64_t from = (dropped_ + kBlock - 1) & ~(kBlock - 1);
    const int64_t to = offset & ~(kBlock - 1);
    dropped_ = to;
    if (from >= to) return;
    const HANDLE h = osHandle(fd_);
    DWORD n = 0;
    FILE_ZERO_DATA_INFORMATION zero{};
    zero.FileOffset.QuadPart = from;
    zero.BeyondFinalZero.QuadPart = to;
    // Zeroing frees space only in a file marked sparse, so that comes first. If the file system
    // refuses either call, fd_ becomes -1 and later calls return at once; reading itself isn't
    // disturbed.
    if (!DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &n, nullptr) ||
        !DeviceIoControl(h, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &n, nullptr))
        fd_ = -1;
}

namespace {

// Gives numbers for temporary names only. Callers create the name exclusively and try again when
// it is taken, so a repeated number costs one attempt.
uint32_t randomNumber() {
    uint32_t value = 0;
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
        return value;
    // Only reached when the system's generator fails. The counter makes calls within one clock
    // tick differ, also between threads.
    static std::atomic<uint32_t> counter{0};
    return uint32_t(GetCurrentProcessId()) * 2654435761u ^ uint32_t(GetTickCount()) ^ (++counter * 40503u);
}

}  // namespace

// Has no fallback like the one in randomNumber: without the system's generator it fails rather
// than return weaker bytes.
Result<std::string> randomBytes(size_t n) {
    std::string bytes(n, '\0');
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), ULONG(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        return fail("BCryptGenRandom failed");
    return bytes;
}

Result<TempFile> createTemp(const std::string& dir, std::string_view prefix) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string path = joinPath(dir, std::string(prefix) + std::to_string(randomNumber()));
        // _O_EXCL makes checking and creating one step, so two processes that pick the same name
        // can't both get the file.
        const int fd = ::_wopen(wide(path).c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                                _S_IREAD | _S_IWRITE);
        if (fd >= 0) return TempFile{Fd(fd), path};
        // Only a taken name is worth another number; a missing folder or missing rights would fail
        // each time.
        if (errno != EEXIST) return fail(Error::sys("open", path, errno));
    }
    return fail(Error::sys("open", joinPath(dir, std::string(prefix) + "*"), EEXIST));
}

Result<> writeFileAtomic(const std::string& path, const WrittenPieces& source, Permissions perms) {
    TempFile tmp = TRY(createTemp(dirName(path), atomicTempPrefix(baseName(path))));
    auto written = [&]() -> Result<> {
        TRY(source([&](std::string_view piece) { return writeAll(tmp.fd.get(), piece, tmp.path); }));
        // Flushed before the rename, so that the final name doesn't come to stand for contents
        // that never reached the disk.
        if (!FlushFileBuffers(osHandle(tmp.fd))) return fail(winError("sync", tmp.path));
        // Closed before the rename, since Windows may refuse to move a file that is still open.
        TRY(tmp.fd.close(tmp.path));
        // The mode comes after the writing and flushing and before the rename, so the file never
        // appears under its final name with the wrong one.
        TRY(changeMode(tmp.path, perms));
        return renameFile(tmp.path, path);
    }();
    if (!written) {
        // An open file may resist removal, so it is closed first; if close already ran, this does
        // nothing. removeFile also clears a read-only flag that changeMode may have set.
        tmp.fd.reset();
        (void)removeFile(tmp.path);
    }
    return written;
}

namespace {

bool isAbsolute(std::string_view path) {
    // Expects forward slashes. "//server/share" and "C:/x" are absolute; "C:x" and "/x" still
    // depend on the current drive or folder, so absPath lets the system resolve them.
    return path.starts_with("//") || (path.size() >= 3 && path[1] == ':' && path[2] == '/');
}

}  // namespace

Result<std::string> absPath(std::string_view path) {
    std::string p = cleanPath(path);
    if (isAbsolute(p)) return p;
    const std::wstring relative = wide(p);
    // The first call returns the size with the terminating zero, the second the length without it:
    // "C:\a" gives 5 and then 4. A got of n or more means that the current folder changed to a
    // longer one in between.
    const DWORD n = GetFullPathNameW(relative.c_str(), 0, nullptr, nullptr);
    if (n == 0) return fail(winError("getcwd", p));
    std::wstring buf(n, L'\0');
    const DWORD got = GetFullPathNameW(relative.c_str(), n, buf.data(), nullptr);
    if (got == 0 || got >= n) return fail(winError("getcwd", p));
    buf.resize(got);
    return cleanPath(fromSystemPath(buf));
}

Result<std::string> realPath(const std::string& path) {
    // Opened without Links::keep, so the handle belongs to what the links lead to and the system
    // can name that. The path must therefore exist, which absPath doesn't ask for.
    Handle h = openHandle(path, 0);
    if (!h) return fail(winError("realpath", path));
    const DWORD n = GetFinalPathNameByHandleW(h.h, nullptr, 0, FILE_NAME_NORMALIZED);
    if (n == 0) return fail(winError("realpath", path));
    std::wstring buf(n, L'\0');
    const DWORD got = GetFinalPathNameByHandleW(h.h, buf.data(), n, FILE_NAME_NORMALIZED);
    if (got == 0 || got >= n) return fail(winError("realpath", path));
    buf.resize(got);
    return cleanPath(fromSystemPath(buf));
}

bool isDir(const std::string& path) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return false;
    // A link to a folder counts when it leads to one.
    if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    // Opens the target to see what it is; a link that leads nowhere fails here and gives false.
    auto info = fileInfo(path);
    return info && info->kind == FileKind::folder;
}

Result<std::string> createTempFolder(std::string_view prefix) {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return fail(winError("mkdtemp", "the temporary folder"));
    const std::string base = cleanPath(fromSystemPath(std::wstring_view(buf, n)));
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const std::string path = joinPath(base, std::string(prefix) + std::to_string(randomNumber()));
        // Fails when the name exists, so success means that this call made the folder and nobody
        // else is using it.
        if (CreateDirectoryW(wide(path).c_str(), nullptr)) return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return fail(winError("mkdtemp", path));
    }
    return fail(Error::sys("mkdtemp", joinPath(base, std::string(prefix) + "*"), EEXIST));
}

bool canRead(const std::string& path) { return ::_waccess(wide(path).c_str(), 4) == 0; }

Result<std::string> ownExecutable() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0) return fail(winError("GetModuleFileName", "the launcher"));
        // A buffer that is too small gets a cut-off path and n equal to its size, so only a
        // smaller n proves the path complete. The size doubles from 260 until it fits, and the
        // search gives up once 33280 was too small.
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        if (buf.size() >= 32768) return fail(Error::sys("GetModuleFileName", "the launcher", ENAMETOOLONG));
        buf.resize(buf.size() * 2);
    }
    return realPath(cleanPath(fromSystemPath(buf)));
}

Result<std::vector<FolderEntry>> listFolder(const std::string& path) {
    std::vector<FolderEntry> entries;
    // A link to a folder is listed as no folder, in line with the walks above, which don't enter
    // one.
    for (Found& e : TRY(findAll(path))) entries.push_back({std::move(e.name), realFolder(e.attributes)});
    // The order in which the system lists entries depends on the file system; sorting by name
    // makes the result the same everywhere.
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace quillhaven
