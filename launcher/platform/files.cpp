#include "launcher/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <climits>
#include <cstdlib>
#include <vector>

namespace quillhaven {

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<> Fd::close(std::string_view path) {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return fail(Error::sys("close", path, errno));
    return {};
}

Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(Error::sys("open", path, errno));
    return Fd(fd);
}

Result<Pipe> openPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(Error::sys("pipe", errno));
    return Pipe{Fd(ends[0]), Fd(ends[1])};
}

Result<> writeAll(int fd, std::string_view data, std::string_view path) {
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

Result<> writeWholeFile(const std::string& path, std::string_view data, mode_t mode, Existing existing) {
    const int flags = O_WRONLY | O_CREAT | (existing == Existing::refuse ? O_EXCL : O_TRUNC);
    Fd fd = TRY(openFile(path, flags, mode));
    auto written = writeAll(fd.get(), data, path);
    if (written) written = fd.close(path);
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

Result<size_t> readSomeAt(int fd, char* buf, size_t size, off_t offset, std::string_view path) {
    for (;;) {
        ssize_t n = ::pread(fd, buf, size, offset);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail(Error::sys("read", path, errno));
    }
}

namespace {

Result<std::string> readAll(const Fd& fd, const std::string& path, size_t limit) {
    std::string out;
    char buf[65536];
    while (size_t n = TRY(readSome(fd.get(), buf, sizeof buf, path))) {
        if (out.size() + n > limit) return fail(Error::sys("read", path, EFBIG));
        out.append(buf, n);
    }
    return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path, size_t limit) {
    Fd fd = TRY(openFile(path, O_RDONLY));
    return readAll(fd, path, limit);
}

Result<Fd> openRegularFile(const std::string& path) {
    // Opened without blocking, which a FIFO would otherwise do until a writer came.
    Fd fd = TRY(openFile(path, O_RDONLY | O_NONBLOCK));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(Error::sys("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
    // Cleared again: a file system that honours it for regular files (FUSE,
    // mandatory locks) would end reads early with EAGAIN.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(Error::sys("fcntl", path, errno));
    return fd;
}

Result<std::string> readRegularFile(const std::string& path, size_t limit) {
    Fd fd = TRY(openRegularFile(path));
    return readAll(fd, path, limit);
}

Result<> makeDirs(const std::string& path, mode_t mode) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(Error::sys("mkdir", path, ENOTDIR));
    }
    std::string parent = dirName(path);
    if (parent != path) TRY(makeDirs(parent, mode));
    if (::mkdir(path.c_str(), mode) != 0) {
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
    std::vector<std::pair<std::string, bool>> stack{{root, false}};
    Result<> first;
    while (!stack.empty()) {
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

Result<> removeFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return {};
    int err = errno;
    if (err == EISDIR || err == EPERM) {
        if (::rmdir(path.c_str()) == 0) return {};
    }
    return fail(Error::sys("remove", path, err));
}

Result<> changeMode(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) return fail(Error::sys("chmod", path, errno));
    return {};
}

Result<> syncFile(const std::string& path) {
    Fd fd = TRY(openFile(path, O_RDONLY));
    if (::fsync(fd.get()) != 0) return fail(Error::sys("fsync", path, errno));
    return {};
}

Result<> syncFileSystem(const std::string& path) {
    Fd fd = TRY(openFile(path, O_RDONLY));
    if (::syncfs(fd.get()) != 0) return fail(Error::sys("sync", path, errno));
    return {};
}

int DropBehind::openFlags(Afterwards afterwards) { return afterwards == Afterwards::removed ? O_RDWR : O_RDONLY; }

void DropBehind::readTo(off_t offset, bool ended) {
    constexpr off_t kStep = off_t(8) << 20;
    // Whole blocks only: a part of one would be zeroed, which costs a write,
    // and may hold bytes of the stretch before or after.
    constexpr off_t kBlock = 4096;
    if (fd_ < 0 || offset - dropped_ < (ended ? kBlock : kStep)) return;
    const off_t from = (dropped_ + kBlock - 1) & ~(kBlock - 1);
    const off_t to = offset & ~(kBlock - 1);
    dropped_ = to;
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

Result<TempFile> createTemp(const std::string& dir, std::string_view prefix) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string path = joinPath(dir, std::string(prefix) + std::to_string(randomNumber()));
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return TempFile{Fd(fd), path};
        if (errno != EEXIST) return fail(Error::sys("open", path, errno));
    }
    return fail(Error::sys("open", joinPath(dir, std::string(prefix) + "*"), EEXIST));
}

bool isTempName(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    name.remove_prefix(prefix.size());
    return name.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string atomicTempPrefix(std::string_view name) { return "." + std::string(name) + "-"; }

Result<> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    TempFile tmp = TRY(createTemp(dirName(path), atomicTempPrefix(baseName(path))));
    auto written = [&]() -> Result<> {
        TRY(writeAll(tmp.fd.get(), data, tmp.path));
        if (::fchmod(tmp.fd.get(), mode) != 0) return fail(Error::sys("chmod", tmp.path, errno));
        if (::fsync(tmp.fd.get()) != 0) return fail(Error::sys("sync", tmp.path, errno));
        TRY(tmp.fd.close(tmp.path));
        return renameFile(tmp.path, path);
    }();
    if (!written) (void)removeFile(tmp.path);
    return written;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view elem = path.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(elem);
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
    if (b.empty()) return cleanPath(a);
    std::string s(a);
    s += '/';
    s += b;
    return cleanPath(s);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
    return joinPath(joinPath(a, b), c);
}

std::string dirName(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
    return path.empty() ? "." : std::string(path);
}

Result<std::string> absPath(std::string_view path) {
    if (!path.empty() && path[0] == '/') return cleanPath(path);
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return fail(Error::sys("getcwd", errno));
    return joinPath(buf, path);
}

Result<std::string> realPath(const std::string& path) {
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

}  // namespace quillhaven
