#include "launcher/unpack.h"

#include <fcntl.h>

#include <memory>

#include "launcher/files.h"
#include "launcher/interrupt.h"

namespace {

// Large enough that writing costs few system calls, small enough to stay in
// the CPU cache and on the heap: a fresh mapping per entry (as a 1 MiB buffer
// gets) costs more in page faults than it saves.
constexpr size_t kCopyBuffer = size_t(256) << 10;

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<> unpack(const std::string& archive, const std::string& url, const std::string& dest) {
    TRY(makeDirs(dest));
    if (endsWith(url, ".zip")) return unzip(archive, dest);
    if (endsWith(url, ".tar.gz") || endsWith(url, ".tgz")) return untar(archive, dest);
    return fail("unknown archive: " + url);
}

Result<std::string> inside(const std::string& dest, const std::string& name) {
    std::string target = joinPath(dest, name);
    std::string root = cleanPath(dest);
    if (target == root || target.starts_with(root + "/")) return target;
    return fail("bad entry in the download: " + name);
}

Result<> writeFile(const std::string& path, const ByteSource& source, mode_t mode) {
    Fd fd = TRY(openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode & 0777));
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    for (;;) {
        // Every entry passes here, so a stop is seen within one chunk.
        TRY(checkStop());
        size_t n = TRY(source(buf.get(), kCopyBuffer));
        if (n == 0) break;
        TRY(writeAll(fd.get(), std::string_view(buf.get(), n), path));
    }
    // The install flushes the whole build to disk before using it; starting
    // each file's write-out now lets the disk work while the next ones unpack.
    (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return fd.close(path);
}
