// What the file helpers build from the system's calls, the same on every
// system.
#include "launcher/platform/files.h"

#include <cerrno>

namespace quillhaven {

namespace {

Result<std::string> readAll(const Fd& fd, const std::string& path, size_t limit) {
    std::string out;
    std::string buf(65536, '\0');
    while (size_t n = TRY(readSome(fd.get(), buf.data(), buf.size(), path))) {
        if (out.size() + n > limit) return fail(Error::sys("read", path, EFBIG));
        out.append(buf.data(), n);
    }
    return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path, size_t limit) {
    Fd fd = TRY(openForReading(path));
    return readAll(fd, path, limit);
}

Result<std::string> readRegularFile(const std::string& path, size_t limit) {
    Fd fd = TRY(openRegularFile(path));
    return readAll(fd, path, limit);
}

}  // namespace quillhaven
