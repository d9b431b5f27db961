// File-system helpers: every call returns a Result whose error names the
// operation and the path, and keeps the system's error code as its cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/base/settings.h"

namespace quillhaven {

// An owned file descriptor, closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) { reset(); fd_ = std::exchange(o.fd_, -1); }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    // Closes now and reports the close's error.
    Result<> close(std::string_view path);

private:
    int fd_ = -1;
};

// Takes a file's content piece by piece; an error stops what feeds it.
using ByteSink = std::function<Result<>(std::string_view)>;
// Gives a file's content to a sink, piece by piece.
using WrittenPieces = std::function<Result<>(const ByteSink&)>;

// Permission bits of a file made by the launcher.
using Permissions = std::filesystem::perms;
inline constexpr Permissions kFilePermissions = Permissions(0644);
inline constexpr Permissions kExecutablePermissions = Permissions(0755);
inline constexpr Permissions kPrivateFilePermissions = Permissions(0600);
inline constexpr Permissions kFolderPermissions = Permissions(0755);
inline constexpr Permissions kPrivateFolderPermissions = Permissions(0700);

enum class FileKind { file, folder, link, socket, other };

struct FileInfo {
    FileKind kind = FileKind::other;
    bool executable = false;  // its owner may run it
    Permissions perms = Permissions::none;
    int64_t size = 0;
    std::chrono::system_clock::time_point modified;
    // Which file it is: two paths with equal ids name the same file.
    std::pair<uint64_t, uint64_t> id;
    // How many names the file has: a write into one with more reaches the others.
    uint64_t names = 1;
};

// Whether a link at the end of the path is followed or described itself.
enum class Links { follow, keep };
// Errors read "stat <path>: <reason>".
Result<FileInfo> fileInfo(const std::string& path, Links links = Links::follow);
Result<FileInfo> fileInfo(const Fd& fd, std::string_view path);

// Both ends of a new pipe, close-on-exec; errors read "pipe: <reason>".
struct Pipe {
    Fd readEnd;
    Fd writeEnd;
};
Result<Pipe> openPipe();
// Waits until either end of a pipe has news: data to read at the read end,
// or the other end closed; false when the time ran out first.
Result<bool> waitForPipe(const Fd& fd, std::chrono::milliseconds limit);
// Writes all of data to a pipe whose reader may have gone: that is an error,
// never a signal.
Result<> writeToPipe(const Fd& fd, std::string_view data);
// A file that reads as empty and takes whatever is written to it.
Result<Fd> openNullDevice();

// What becomes of a file once it has been read: kept as it is, or removed.
enum class Afterwards { kept, removed };
// Opens path for reading; errors read "open <path>: <reason>". A file that
// is removed once read is opened for writing too, for DropBehind.
Result<Fd> openForReading(const std::string& path, Afterwards afterwards = Afterwards::kept);
// Creates or truncates path for writing, with perms for a new file.
Result<Fd> createFile(const std::string& path, Permissions perms);
// Opens the regular file at path for reading and writing, keeping what it
// holds, or creates it with perms. A link there is refused, and so is
// anything but a regular file ("<path> is not a regular file").
Result<Fd> openToContinue(const std::string& path, Permissions perms);
// Cuts the file to size bytes and moves its position there, where the next
// write goes.
Result<> truncateAt(const Fd& fd, int64_t size, std::string_view path);
// The file will be read from start to end: the system may read ahead.
void adviseSequential(const Fd& fd);
// Starts writing the file's content to disk without waiting for it.
void startWriteBack(const Fd& fd);
// Writes all of data, retrying short writes.
Result<> writeAll(int fd, std::string_view data, std::string_view path);
// Writes all of data to the launcher's standard output or standard error.
Result<> writeToOutput(std::string_view data);
Result<> writeToError(std::string_view data);
// Whether standard output is a terminal, not a pipe or a file.
bool outputIsTerminal();
// One read of at most size bytes, retried when a signal interrupts it; 0 at
// the end. Errors read "read <path>: <reason>".
Result<size_t> readSome(int fd, char* buf, size_t size, std::string_view path);
// The same at offset. The file position is left alone, but on Windows only
// as seen from this thread: another thread's reads and writes through the
// same descriptor must not overlap it.
Result<size_t> readSomeAt(int fd, char* buf, size_t size, int64_t offset, std::string_view path);
// Writes all of data at offset, with the same care for the file position.
Result<> writeAllAt(int fd, std::string_view data, int64_t offset, std::string_view path);
// Writes data into the file at path (mode for a new one) and closes it. An
// existing file is truncated, or with refuse is an error; with refuse, the
// new file is removed again when it couldn't be written whole.
enum class Existing { replace, refuse };
Result<> writeWholeFile(const std::string& path, std::string_view data, Permissions perms,
                        Existing existing = Existing::replace);
// Reads the whole file, failing past limit bytes.
Result<std::string> readFile(const std::string& path, size_t limit = size_t(64) << 20);
// Opens path for reading when it is a regular file (links followed).
// Anything else, a FIFO, a device or a folder, is refused with "<path> is not
// a regular file", without waiting for a FIFO's writer on the way.
Result<Fd> openRegularFile(const std::string& path);
// Reads the whole of such a file, failing past limit bytes.
Result<std::string> readRegularFile(const std::string& path, size_t limit);
// Reads such a file piece by piece into sink, which may stop it with an error.
Result<> readRegularFile(const std::string& path, const ByteSink& sink);
// Creates the folder and its missing parents; an existing folder is fine.
Result<> makeDirs(const std::string& path, Permissions perms = kFolderPermissions);
// The folder's entries but "." and "..", sorted by name.
struct FolderEntry {
    std::string name;
    bool folder;  // a link to a folder is not one
};
Result<std::vector<FolderEntry>> listFolder(const std::string& path);
// Removes a file or a whole tree; a missing path is not an error.
Result<> removeAll(const std::string& path);
Result<> renameFile(const std::string& from, const std::string& to);
// A second name, to, for the file at from; an existing to is an error.
Result<> linkFile(const std::string& from, const std::string& to);
// The longest target a symbolic link may hold.
inline constexpr size_t kLongestLinkTarget = 4095;
// A symbolic link at path holding target; anything already at path is an error.
Result<> symlinkFile(const std::string& target, const std::string& path);
// The target a symbolic link holds.
Result<std::string> readLink(const std::string& path);
Result<> removeFile(const std::string& path);
Result<> changeMode(const std::string& path, Permissions perms);
// Whether path names a folder, following links.
bool isDir(const std::string& path);
// Whether this process may read the file at path.
bool canRead(const std::string& path);
// The running executable's path with every symbolic link resolved.
Result<std::string> ownExecutable();

// Writes the file's content to disk.
Result<> syncFile(const std::string& path);
// Writes to disk everything written so far on the file system holding path,
// file contents and folder changes alike.
Result<> syncFileSystem(const std::string& path);

// Gives the storage of a file's parts that will never be read again back to
// the file system, so that a large download and what is unpacked from it
// never both take up the disk and the page cache in full. Those parts read
// as zeros afterwards, so it acts only on a file that is removed once read,
// opened for writing. Where the file system can't, it quietly stops.
class DropBehind {
public:
    DropBehind() = default;
    DropBehind(int fd, Afterwards afterwards) : fd_(afterwards == Afterwards::removed ? fd : -1) {}
    // A stretch of the file is read in order from offset on (at first, from
    // the start).
    void startAt(int64_t offset) { dropped_ = offset; }
    // Nothing of the stretch before offset will be read again. Given back a
    // few MiB at a time, so that the system calls stay few, or all of it
    // once the stretch has ended.
    void readTo(int64_t offset, bool ended = false);

private:
    int fd_ = -1;
    int64_t dropped_ = 0;
};

// A new file "<dir>/<prefix><random digits>", created exclusively with mode
// 0600 and close-on-exec.
struct TempFile {
    Fd fd;
    std::string path;
};
Result<TempFile> createTemp(const std::string& dir, std::string_view prefix);
// A new folder "<prefix><random>" of this user's alone, in the system's
// folder for temporary files.
Result<std::string> createTempFolder(std::string_view prefix);
// n bytes from the system's secure random generator; an error where it has
// none to give.
Result<std::string> randomBytes(size_t n);
// Whether name is one that createTemp makes from prefix.
bool isTempName(std::string_view name, std::string_view prefix);

// The name prefix of the temporary file writeFileAtomic uses for a file
// named name, beside it.
std::string atomicTempPrefix(std::string_view name);
// Writes data to path through a temporary file, flushed to disk and renamed
// into place, so readers see the old or the new content, never a part.
Result<> writeFileAtomic(const std::string& path, std::string_view data, Permissions perms);
// The same with content too large to hold whole: what source gives its sink.
Result<> writeFileAtomic(const std::string& path, const WrittenPieces& source, Permissions perms);

// Lexical cleaning, as Go's path/filepath.Clean on "/"-separated paths. On
// "windows" a "\\" is a "/" too, and a leading drive ("C:") or share
// ("//host/share") is kept as the path's volume.
std::string cleanPath(std::string_view path, std::string_view os = kTargetOs);
// Joins elements with "/" (skipping empty ones) and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
// Absolute against the working folder, cleaned.
Result<std::string> absPath(std::string_view path);
// Every symbolic link resolved.
Result<std::string> realPath(const std::string& path);

}  // namespace quillhaven
