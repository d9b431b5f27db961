/*
 * Carries out the file helpers with Linux and POSIX system calls, turning errno into an error that
 * names the failed operation. Descriptors are opened close-on-exec and held in Fd, so an early
 * return closes them. Files that must be regular are opened without blocking, checked through the
 * descriptor, then set to block again. An atomic write goes through createTemp, writeAll, a flush
 * to disk and renameFile, in that order, and removes its temporary file when a step fails.
 */
#include "launcher/platform/files.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <climits>
#include <cstdlib>
#include <vector>

#include "launcher/platform/posix.h"

namespace quillhaven {

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 in place, a later reset or the destructor closes nothing a second time.
    fd_ = -1;
}

Result<> Fd::close(std::string_view path) {
    // Given up before closing: Linux frees the descriptor even when close reports an error, and a
    // second close could hit a file another thread has opened since under the same number.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return fail(Error::sys("close", path, errno));
    return {};
}

// mode counts only when flags hold O_CREAT, and the process's umask still takes bits away from it.
Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(Error::sys("open", path, errno));
    return Fd(fd);
}

mode_t modeBits(Permissions perms) { return static_cast<mode_t>(perms) & 07777; }

namespace {

// A FIFO or a device matches none of the tests and keeps the default kind, other. A link shows up
// as one when lstat filled st; stat describes its target instead.
FileInfo describe(const struct stat& st) {
    FileInfo info;
    if (S_ISREG(st.st_mode)) info.kind = FileKind::file;
    else if (S_ISDIR(st.st_mode)) info.kind = FileKind::folder;
    else if (S_ISLNK(st.st_mode)) info.kind = FileKind::link;
    else if (S_ISSOCK(st.st_mode)) info.kind = FileKind::socket;
    info.executable = (st.st_mode & S_IXUSR) != 0;
    info.perms = Permissions(st.st_mode & 07777);
    info.size = st.st_size;
    info.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Inode numbers are unique only within one file system, so the device number goes with them.
    info.id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
    info.names = uint64_t(st.st_nlink);
    return info;
}

}  // namespace

Result<FileInfo> fileInfo(const std::string& path, Links links) {
    struct stat st;
    const int r = links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r != 0) return fail(Error::sys("stat", path, errno));
    return describe(st);
}

Result<FileInfo> fileInfo(const Fd& fd, std::string_view path) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(Error::sys("stat", path, errno));
    return describe(st);
}

Result<Fd> openForReading(const std::string& path, Afterwards afterwards) {
    // DropBehind punches holes in the file, which needs a descriptor open for writing.
    return openFile(path, afterwards == Afterwards::removed ? O_RDWR : O_RDONLY);
}

Result<Fd> createFile(const std::string& path, Permissions perms) {
    return openFile(path, O_WRONLY | O_CREAT | O_TRUNC, modeBits(perms));
}

namespace {

// The file opened without blocking, when it is a regular file, blocking
// again: a file system that honours O_NONBLOCK for regular files (FUSE,
// mandatory locks) would end reads early with EAGAIN.
Result<Fd> onlyRegular(Fd fd, const std::string& path) {
    struct stat st;
    // Asks the open descriptor, not the path, so the answer is about the very file that will be
    // read even if the name changes hands meanwhile.
    if (::fstat(fd.get(), &st) != 0) return fail(Error::sys("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(Error::sys("fcntl", path, errno));
    return fd;
}

}  // namespace

// O_NOFOLLOW refuses a link only as the path's last part; links among the parent folders are still
// followed.
Result<Fd> openToContinue(const std::string& path, Permissions perms) {
    // Non-blocking, which a FIFO would otherwise do until a reader came.
    return onlyRegular(TRY(openFile(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, modeBits(perms))), path);
}

Result<> truncateAt(const Fd& fd, int64_t size, std::string_view path) {
    int r;
    do r = ::ftruncate(fd.get(), off_t(size));
    while (r != 0 && errno == EINTR);
    if (r != 0) return fail(Error::sys("truncate", path, errno));
    // ftruncate leaves the position where it was. Without the seek, a write from an old position
    // beyond size would leave a gap of zeros.
    if (::lseek(fd.get(), off_t(size), SEEK_SET) < 0) return fail(Error::sys("seek", path, errno));
    return {};
}

Result<Fd> openNullDevice() { return openFile("/dev/null", O_RDWR); }

void adviseSequential(const Fd& fd) { (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL); }

// Offset 0 with length 0 covers the file to its end. This is only a head start, so its error is
// dropped; syncFile or a like flush is still what makes content durable.
void startWriteBack(const Fd& fd) { (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE); }

Result<bool> waitForPipe(const Fd& fd, std::chrono::milliseconds limit) {
    // A fixed deadline keeps interrupted waits within limit: with 500 ms and a signal after 200,
    // the next poll gets about 300.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watch{fd.get(), POLLIN, 0};
        // A negative timeout would make poll wait without end, so a deadline already passed
        // becomes 0, one look without waiting.
        const int n = ::poll(&watch, 1, int(std::max<int64_t>(left.count(), 0)));
        // poll reports a hang-up or an error on the pipe without being asked to, so these count as
        // news as well.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return fail(Error::sys("poll", errno));
    }
}

// SIGPIPE is blocked for the calling thread alone while it writes, so a vanished reader shows up
// as EPIPE from write instead of ending the process.
Result<> writeToPipe(const Fd& fd, std::string_view data) {
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    auto written = writeAll(fd.get(), data, "pipe");
    if (!written) {
        // Drop the SIGPIPE this write raised before the mask is restored.
        const timespec now{};
        // The zero timeout makes this return at once when no SIGPIPE is pending, which ends the
        // loop.
        while (sigtimedwait(&pipeOnly, nullptr, &now) == SIGPIPE) {}
    }
    // Puts the earlier mask back rather than unblocking SIGPIPE, which the caller may have had
    // blocked already.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

Result<Pipe> openPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(Error::sys("pipe", errno));
    return Pipe{Fd(ends[0]), Fd(ends[1])};
}

Result<> writeAll(int fd, std::string_view data, std::string_view path) {
    // write may take less than it is given: if 6 of 10 bytes go out, the next round sends the
    // other 4. Empty data makes no system call and succeeds.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::sys("write", path, errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<> writeToOutput(std::string_view data) { return writeAll(STDOUT_FILENO, data, "standard output"); }
bool outputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

Result<> writeToError(std::string_view data) { return writeAll(STDERR_FILENO, data, "standard error"); }

Result<> writeWholeFile(const std::string& path, std::string_view data, Permissions perms, Existing existing) {
    const int flags = O_WRONLY | O_CREAT | (existing == Existing::refuse ? O_EXCL : O_TRUNC);
    Fd fd = TRY(openFile(path, flags, modeBits(perms)));
    auto written = writeAll(fd.get(), data, path);
    // Some file systems report a failed write only at close, so its result counts too. After a
    // failed write, fd's destructor does the closing.
    if (written) written = fd.close(path);
    // With refuse, O_EXCL has made sure that this call created the file. A path that was already
    // taken never gets here, as the open fails and returns first.
    if (!written && existing == Existing::refuse) (void)removeFile(path);
    return written;
}

Result<size_t> readSome(int fd, char* buf, size_t size, std::string_view path) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail(Error::sys("read", path, errno));
    }
}

Result<size_t> readSomeAt(int fd, char* buf, size_t size, int64_t offset, std::string_view path) {
    for (;;) {
        ssize_t n = ::pread(fd, buf, size, offset);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail(Error::sys("read", path, errno));
    }
}

Result<> writeAllAt(int fd, std::string_view data, int64_t offset, std::string_view path) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::sys("write", path, errno));
        data.remove_prefix(size_t(n));
        // pwrite doesn't move the file position, so the offset must advance together with data.
        offset += n;
    }
    return {};
}

Result<Fd> openRegularFile(const std::string& path) {
    // Opened without blocking, which a FIFO would otherwise do until a writer came.
    return onlyRegular(TRY(openFile(path, O_RDONLY | O_NONBLOCK)), path);
}

Result<> makeDirs(const std::string& path, Permissions perms) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(Error::sys("mkdir", path, ENOTDIR));
    }
    std::string parent = dirName(path);
    // Parents come first. The recursion stops at a path that exists or where dirName gives back
    // its own argument, and the missing folders are made on the way back: for a missing a/b below
    // an existing folder, a and then b.
    if (parent != path) TRY(makeDirs(parent, perms));
    if (::mkdir(path.c_str(), modeBits(perms)) != 0) {
        // Saved at once, because the stat below may overwrite errno.
        int err = errno;
        // Someone else may have made it in the meantime.
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return fail(Error::sys("mkdir", path, err));
    }
    return {};
}

namespace {

// Removes the entries of an open folder, then the folder itself; iterative
// over an explicit stack so that deep trees cost no recursion.
Result<> removeTree(const std::string& root) {
    // The flag tells whether a folder's entries have been gone through. For root/a/x, root is
    // marked and a pushed; a is marked and x unlinked; then a and root come up again, marked, and
    // are removed by rmdir in that order.
    std::vector<std::pair<std::string, bool>> stack{{root, false}};
    // Tests true until an error is stored. Later errors don't replace the first, and the removal
    // goes on past them to clear as much as it can.
    Result<> first;
    while (!stack.empty()) {
        // Copies, not references: the stack is popped and grown below while path is still in use.
        auto [path, visited] = stack.back();
        if (visited) {
            stack.pop_back();
            if (::rmdir(path.c_str()) != 0 && errno != ENOENT && first)
                first = fail(Error::sys("rmdir", path, errno));
            continue;
        }
        stack.back().second = true;
        DIR* d = ::opendir(path.c_str());
        if (!d) {
            if (errno != ENOENT && first) first = fail(Error::sys("open", path, errno));
            continue;
        }
        for (;;) {
            // readdir returns null both at the end and on an error. Only errno tells them apart,
            // so it is cleared before each call.
            errno = 0;
            dirent* e = ::readdir(d);
            if (!e) {
                if (errno != 0 && first) first = fail(Error::sys("readdir", path, errno));
                break;
            }
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string child = path + "/" + name;
            struct stat st;
            // lstat looks at a link itself, so a link to a folder is unlinked and what it points
            // to stays untouched.
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                stack.emplace_back(child, false);
            } else if (::unlink(child.c_str()) != 0 && errno != ENOENT && first) {
                first = fail(Error::sys("unlink", child, errno));
            }
        }
        ::closedir(d);
    }
    return first;
}

}  // namespace

Result<> removeAll(const std::string& path) {
    struct stat st;
    // lstat here too: a link to a folder is removed as a link, and a dangling link counts as
    // present.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(Error::sys("lstat", path, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::sys("unlink", path, errno));
        return {};
    }
    return removeTree(path);
}

Result<> renameFile(const std::string& from, const std::string& to) {
    // Replaces an existing file at to in one step, which writeFileAtomic relies on. It works only
    // within one file system.
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::sys("rename", from + " " + to, errno));
    return {};
}

Result<> linkFile(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) != 0) return fail(Error::sys("link", from + " " + to, errno));
    return {};
}

Result<> symlinkFile(const std::string& target, const std::string& path) {
    if (::symlink(target.c_str(), path.c_str()) != 0) return fail(Error::sys("symlink", path, errno));
    return {};
}

Result<std::string> readLink(const std::string& path) {
    // One byte more than the longest target. readlink cuts a long target without an error, so a
    // completely filled buffer is taken as too long. It adds no terminating zero either, so the
    // string is built from n.
    char buf[kLongestLinkTarget + 1];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return fail(Error::sys("readlink", path, errno));
    if (static_cast<size_t>(n) == sizeof buf) return fail(Error::sys("readlink", path, ENAMETOOLONG));
    return std::string(buf, static_cast<size_t>(n));
}

Result<> removeFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return {};
    int err = errno;
    // unlink refuses a folder with EISDIR on Linux and EPERM elsewhere. rmdir then removes it only
    // if it is empty; when that fails too, the error reported is still unlink's.
    if (err == EISDIR || err == EPERM) {
        if (::rmdir(path.c_str()) == 0) return {};
    }
    return fail(Error::sys("remove", path, err));
}

Result<> changeMode(const std::string& path, Permissions perms) {
    if (::chmod(path.c_str(), modeBits(perms)) != 0) return fail(Error::sys("chmod", path, errno));
    return {};
}

Result<> syncFile(const std::string& path) {
    Fd fd = TRY(openFile(path, O_RDONLY));
    // A descriptor opened for reading will do: fsync flushes the file's content whichever
    // descriptor wrote it.
    if (::fsync(fd.get()) != 0) return fail(Error::sys("fsync", path, errno));
    return {};
}

Result<> syncFileSystem(const std::string& path) {
    Fd fd = TRY(openFile(path, O_RDONLY));
    // The descriptor only picks out the file system, so path may be a file or a folder on it.
    if (::syncfs(fd.get()) != 0) return fail(Error::sys("sync", path, errno));
    return {};
}

void DropBehind::readTo(int64_t offset, bool ended) {
    constexpr int64_t kStep = int64_t(8) << 20;
    // Whole blocks only: a part of one would be zeroed, which costs a write,
    // and may hold bytes of the stretch before or after.
    constexpr int64_t kBlock = 4096;
    // Too short a stretch is left for a later call, with dropped_ unchanged so that it adds up.
    if (fd_ < 0 || offset - dropped_ < (ended ? kBlock : kStep)) return;
    // The start is rounded up and the end down to whole blocks. After startAt(5000), readTo(20000,
    // true) punches 8192 to 16384 and sets dropped_ to 16384; the bytes from there on wait for a
    // later call.
    const int64_t from = (dropped_ + kBlock - 1) & ~(kBlock - 1);
    const int64_t to = offset & ~(kBlock - 1);
    dropped_ = to;
    // fallocate refuses an empty range, which would look like a file system without support, hence
    // the from < to test. A real failure sets fd_ to -1, and later calls return at once.
    if (from < to && ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) != 0) fd_ = -1;
}

namespace {

// Temporary names need only be hard to guess and rarely taken. The kernel's
// generator is asked directly: glibc has wrapped getrandom only since 2.25,
// and the release runs on older ones.
uint32_t randomNumber() {
    uint32_t value = 0;
    if (::syscall(SYS_getrandom, &value, sizeof value, GRND_NONBLOCK) == long(sizeof value)) return value;
    // No entropy pool yet, or a kernel before 3.17: still different for each
    // process and call.
    static std::atomic<uint32_t> counter{0};
    return uint32_t(::getpid()) * 2654435761u ^ uint32_t(::time(nullptr)) ^ (++counter * 40503u);
}

}  // namespace

Result<std::string> randomBytes(size_t n) {
    std::string bytes(n, '\0');
    for (size_t got = 0; got < n;) {
        // Without flags the call waits until the kernel's generator is ready. It may return fewer
        // bytes than asked for, so got tracks how far the string is filled.
        const long r = ::syscall(SYS_getrandom, bytes.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        // A result of 0 is reported as EIO, since going on would repeat the loop without progress.
        if (r <= 0) return fail(Error::sys("getrandom", r < 0 ? errno : EIO));
        got += size_t(r);
    }
    return bytes;
}

Result<TempFile> createTemp(const std::string& dir, std::string_view prefix) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string path = joinPath(dir, std::string(prefix) + std::to_string(randomNumber()));
        // O_EXCL makes creating the file the test for a free name, so two processes can't end up
        // with the same one. A taken name leads to another number; any other error ends the
        // search.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return TempFile{Fd(fd), path};
        if (errno != EEXIST) return fail(Error::sys("open", path, errno));
    }
    return fail(Error::sys("open", joinPath(dir, std::string(prefix) + "*"), EEXIST));
}

Result<> writeFileAtomic(const std::string& path, const WrittenPieces& source, Permissions perms) {
    // Placed in path's own folder because the final rename can't cross file systems.
    TempFile tmp = TRY(createTemp(dirName(path), atomicTempPrefix(baseName(path))));
    // Gathers the early returns of the steps in one result, so that a failure in any of them leads
    // to the removal below.
    auto written = [&]() -> Result<> {
        TRY(source([&](std::string_view piece) { return writeAll(tmp.fd.get(), piece, tmp.path); }));
        // createTemp made the file 0600. The mode is set before the rename, so the file never
        // appears under its final name with the wrong one; unlike open's mode, it isn't cut by the
        // umask.
        if (::fchmod(tmp.fd.get(), modeBits(perms)) != 0) return fail(Error::sys("chmod", tmp.path, errno));
        // The content must be on disk before the name points to it, or a crash could leave path
        // with an empty or partial file.
        if (::fsync(tmp.fd.get()) != 0) return fail(Error::sys("sync", tmp.path, errno));
        TRY(tmp.fd.close(tmp.path));
        return renameFile(tmp.path, path);
    }();
    if (!written) (void)removeFile(tmp.path);
    return written;
}

Result<std::string> absPath(std::string_view path) {
    if (!path.empty() && path[0] == '/') return cleanPath(path);
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return fail(Error::sys("getcwd", errno));
    return joinPath(buf, path);
}

Result<std::string> realPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so it is freed here once
    // copied.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return fail(Error::sys("realpath", path, errno));
    std::string out = resolved;
    std::free(resolved);
    return out;
}

bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> createTempFolder(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X's in place, so pattern ends up as the new folder's path. An empty
    // TMPDIR counts as unset.
    std::string pattern = joinPath(tmp && *tmp ? tmp : "/tmp", std::string(prefix) + "XXXXXX");
    if (!::mkdtemp(pattern.data())) return fail(Error::sys("mkdtemp", pattern, errno));
    return pattern;
}

bool canRead(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

Result<std::string> ownExecutable() {
    char buf[PATH_MAX];
    // The kernel keeps this link pointing at the running executable. As in readLink, a filled
    // buffer means the path may have been cut.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return fail(Error::sys("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) == sizeof buf) return fail(Error::sys("readlink", "/proc/self/exe", ENAMETOOLONG));
    return realPath(std::string(buf, static_cast<size_t>(n)));
}

Result<std::vector<FolderEntry>> listFolder(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return fail(Error::sys("open", path, errno));
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) break;
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool folder = e->d_type == DT_DIR;
        // Some file systems don't fill in d_type. lstat then settles it, and still doesn't count a
        // link to a folder as a folder.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            folder = ::lstat(joinPath(path, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({std::move(name), folder});
    }
    // Taken before closedir can overwrite it: 0 means the listing ended normally, anything else
    // that readdir failed and entries is incomplete.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return fail(Error::sys("readdir", path, err));
    // readdir promises no order. Names compare byte by byte, so "B" comes before "a".
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace quillhaven
