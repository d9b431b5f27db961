// Preloaded into the launcher by the crash check: records every call that
// changes the files below $QH_CRASH_ROOT, or makes them durable, in the
// order the calls took effect, into $QH_CRASH_LOG. crashcheck.py builds the
// state a power cut at each of them would leave from that record.
//
// One record is a line of tab-separated fields ending in "\n"; a write's
// record is followed by the bytes written. Files are named by inode number
// once open, since a descriptor outlives renames. A lock held across each
// call and its record keeps the order of the launcher's threads; a child
// process appends to the same file with O_APPEND, one write per record.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

enum { kMaxFd = 65536 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char root[PATH_MAX];
static size_t rootLength;
static int logFd = -1;
// Descriptors open for writing on a file below the root.
static unsigned char watched[kMaxFd];

static void setUp(void) {
    static int done;
    if (done) return;
    done = 1;
    const char* r = getenv("QH_CRASH_ROOT");
    const char* l = getenv("QH_CRASH_LOG");
    if (!r || !l || strlen(r) >= sizeof root) return;
    strcpy(root, r);
    rootLength = strlen(root);
    logFd = (int)syscall(SYS_open, l, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

static void* real(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) abort();
    return f;
}
#define REAL(name) \
    static __typeof__(name)* real_##name; \
    if (!real_##name) real_##name = (__typeof__(name)*)real(#name)

// The absolute form of path when it lies below the root, else 0.
static int below(const char* path, char* out) {
    setUp();
    if (logFd < 0 || !path) return 0;
    if (path[0] == '/') {
        if (strlen(path) >= PATH_MAX) return 0;
        strcpy(out, path);
    } else {
        if (!getcwd(out, PATH_MAX) || strlen(out) + strlen(path) + 2 > PATH_MAX) return 0;
        strcat(out, "/");
        strcat(out, path);
    }
    return strncmp(out, root, rootLength) == 0 && (out[rootLength] == '/' || out[rootLength] == 0);
}

static void emit(const char* data, size_t size, const char* format, ...) {
    char line[3 * PATH_MAX];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0 || (size_t)n >= sizeof line) abort();
    char* record = malloc((size_t)n + size);
    if (!record) abort();
    memcpy(record, line, (size_t)n);
    if (size) memcpy(record + n, data, size);
    for (size_t at = 0; at < (size_t)n + size;) {
        ssize_t w = syscall(SYS_write, logFd, record + at, (size_t)n + size - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) abort();
        at += (size_t)w;
    }
    free(record);
}

static unsigned long long inodeOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

// "<inode>\t<permission bits>" of what path names now, as made (the umask
// applied).
static const char* madeAt(const char* path, char* out) {
    struct stat st;
    if (lstat(path, &st) != 0) return "0\t0";
    snprintf(out, 64, "%llu\t%o", (unsigned long long)st.st_ino, (unsigned)(st.st_mode & 07777));
    return out;
}

static int watchedFd(int fd) { return logFd >= 0 && fd >= 0 && fd < kMaxFd && watched[fd]; }

static int opened(const char* path, int flags, int fd) {
    char abs[PATH_MAX];
    if (fd < 0 || fd >= kMaxFd || !below(path, abs)) return fd;
    const int writing = (flags & O_ACCMODE) != O_RDONLY;
    char made[64];
    watched[fd] = (unsigned char)writing;
    if (writing || (flags & (O_CREAT | O_TRUNC)))
        emit(0, 0, "open\t%s\t%d\t%s\n", abs, flags, madeAt(abs, made));
    return fd;
}

static mode_t modeArgument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    REAL(open);
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    pthread_mutex_lock(&lock);
    const int fd = opened(path, flags, real_open(path, flags, mode));
    pthread_mutex_unlock(&lock);
    return fd;
}

int open64(const char* path, int flags, ...) {
    REAL(open64);
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    pthread_mutex_lock(&lock);
    const int fd = opened(path, flags, real_open64(path, flags, mode));
    pthread_mutex_unlock(&lock);
    return fd;
}

int close(int fd) {
    REAL(close);
    if (fd >= 0 && fd < kMaxFd) watched[fd] = 0;
    return real_close(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
    REAL(write);
    if (!watchedFd(fd)) return real_write(fd, data, size);
    pthread_mutex_lock(&lock);
    const ssize_t n = real_write(fd, data, size);
    const int err = errno;
    if (n > 0)
        emit(data, (size_t)n, "write\t%llu\t%lld\t%zd\n", inodeOf(fd),
             (long long)lseek(fd, 0, SEEK_CUR) - (long long)n, n);
    pthread_mutex_unlock(&lock);
    errno = err;
    return n;
}

static int truncated(int fd, off_t size, int r) {
    if (r == 0 && watchedFd(fd)) emit(0, 0, "truncate\t%llu\t%lld\n", inodeOf(fd), (long long)size);
    return r;
}

int ftruncate(int fd, off_t size) {
    REAL(ftruncate);
    pthread_mutex_lock(&lock);
    const int r = truncated(fd, size, real_ftruncate(fd, size));
    pthread_mutex_unlock(&lock);
    return r;
}

int ftruncate64(int fd, off_t size) {
    REAL(ftruncate64);
    pthread_mutex_lock(&lock);
    const int r = truncated(fd, size, real_ftruncate64(fd, size));
    pthread_mutex_unlock(&lock);
    return r;
}

static int allocated(int fd, int how, off_t offset, off_t length, int r) {
    if (r == 0 && watchedFd(fd))
        emit(0, 0, "fallocate\t%llu\t%d\t%lld\t%lld\n", inodeOf(fd), how, (long long)offset, (long long)length);
    return r;
}

int fallocate(int fd, int how, off_t offset, off_t length) {
    REAL(fallocate);
    pthread_mutex_lock(&lock);
    const int r = allocated(fd, how, offset, length, real_fallocate(fd, how, offset, length));
    pthread_mutex_unlock(&lock);
    return r;
}

int fallocate64(int fd, int how, off_t offset, off_t length) {
    REAL(fallocate64);
    pthread_mutex_lock(&lock);
    const int r = allocated(fd, how, offset, length, real_fallocate64(fd, how, offset, length));
    pthread_mutex_unlock(&lock);
    return r;
}

// A call on one path below the root; what it made is recorded with its
// inode and permission bits.
#define PATH_CALL(name, params, args, format, ...)                  \
    int name params {                                               \
        REAL(name);                                                 \
        pthread_mutex_lock(&lock);                                  \
        const int r = real_##name args;                             \
        const int err = errno;                                      \
        char abs[PATH_MAX], made[64];                               \
        (void)made;                                                 \
        if (r == 0 && below(path, abs)) emit(0, 0, format, __VA_ARGS__); \
        pthread_mutex_unlock(&lock);                                \
        errno = err;                                                \
        return r;                                                   \
    }

PATH_CALL(mkdir, (const char* path, mode_t mode), (path, mode), "mkdir\t%s\t%s\n", abs, madeAt(abs, made))
PATH_CALL(unlink, (const char* path), (path), "unlink\t%s\n", abs)
PATH_CALL(rmdir, (const char* path), (path), "unlink\t%s\n", abs)
PATH_CALL(chmod, (const char* path, mode_t mode), (path, mode), "chmod\t%s\t%o\n", abs, mode & 07777)
PATH_CALL(symlink, (const char* target, const char* path), (target, path), "symlink\t%s\t%s\t%s\n", abs,
          target, madeAt(abs, made))

// A call on two paths, both below the root.
#define TWO_PATH_CALL(name, op)                                     \
    int name(const char* from, const char* path) {                 \
        REAL(name);                                                 \
        pthread_mutex_lock(&lock);                                  \
        const int r = real_##name(from, path);                      \
        const int err = errno;                                      \
        char absFrom[PATH_MAX], abs[PATH_MAX];                      \
        if (r == 0 && below(from, absFrom) && below(path, abs))     \
            emit(0, 0, op "\t%s\t%s\n", absFrom, abs);              \
        pthread_mutex_unlock(&lock);                                \
        errno = err;                                                \
        return r;                                                   \
    }

TWO_PATH_CALL(rename, "rename")
TWO_PATH_CALL(link, "link")

int fchmod(int fd, mode_t mode) {
    REAL(fchmod);
    pthread_mutex_lock(&lock);
    const int r = real_fchmod(fd, mode);
    if (r == 0 && watchedFd(fd)) emit(0, 0, "fchmod\t%llu\t%o\n", inodeOf(fd), mode & 07777);
    pthread_mutex_unlock(&lock);
    return r;
}

// Flushes are recorded, never made: what survives a power cut is decided
// from the record, and a real flush would only slow the check down. Any
// descriptor counts, a read-only one too (a folder is flushed through one);
// the check ignores inodes it doesn't know.
static int flushed(const char* op, int fd) {
    pthread_mutex_lock(&lock);
    setUp();
    struct stat st;
    const int r = fstat(fd, &st);
    if (r == 0 && logFd >= 0) emit(0, 0, "%s\t%llu\n", op, (unsigned long long)st.st_ino);
    pthread_mutex_unlock(&lock);
    return r;
}

int fsync(int fd) { return flushed("fsync", fd); }
int fdatasync(int fd) { return flushed("fsync", fd); }
int syncfs(int fd) { return flushed("syncfs", fd); }

void sync(void) {
    pthread_mutex_lock(&lock);
    setUp();
    if (logFd >= 0) emit(0, 0, "syncfs\t0\n");
    pthread_mutex_unlock(&lock);
}

int openat(int dir, const char* path, int flags, ...) {
    REAL(openat);
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    pthread_mutex_lock(&lock);
    int fd = real_openat(dir, path, flags, mode);
    if (dir == AT_FDCWD || path[0] == '/') fd = opened(path, flags, fd);
    pthread_mutex_unlock(&lock);
    return fd;
}

// A write the launcher doesn't make: recorded as such, so that a change
// that starts making it fails the check instead of passing unseen.
static void unsupported(const char* name, int fd) {
    if (watchedFd(fd)) emit(0, 0, "unsupported\t%s\n", name);
}

static ssize_t writtenAt(int fd, const void* data, off_t offset, ssize_t n) {
    const int err = errno;
    if (n > 0 && watchedFd(fd))
        emit(data, (size_t)n, "write\t%llu\t%lld\t%zd\n", inodeOf(fd), (long long)offset, n);
    errno = err;
    return n;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    REAL(pwrite);
    pthread_mutex_lock(&lock);
    const ssize_t n = writtenAt(fd, data, offset, real_pwrite(fd, data, size, offset));
    pthread_mutex_unlock(&lock);
    return n;
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    REAL(pwrite64);
    pthread_mutex_lock(&lock);
    const ssize_t n = writtenAt(fd, data, offset, real_pwrite64(fd, data, size, offset));
    pthread_mutex_unlock(&lock);
    return n;
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    REAL(writev);
    unsupported("writev", fd);
    return real_writev(fd, parts, count);
}
